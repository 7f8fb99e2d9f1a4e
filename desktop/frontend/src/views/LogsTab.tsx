export function LogsTab() {
  return <div />;
}
