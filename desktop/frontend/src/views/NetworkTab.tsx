export function NetworkTab() {
  return <div />;
}
