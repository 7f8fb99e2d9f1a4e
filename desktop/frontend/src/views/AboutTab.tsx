export function AboutTab() {
  return <div />;
}
