export function DiagnosticsTab() {
  return <div />;
}
