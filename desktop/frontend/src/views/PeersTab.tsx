export function PeersTab() {
  return <div />;
}
