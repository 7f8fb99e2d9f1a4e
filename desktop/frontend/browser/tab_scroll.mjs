// Reaching the end of every tab the way a user does: real mouse-wheel events over the tab's pane, then
// keyboard focus moving down with the Tab key; the header bar and the tab list must stay where they are.
// Shared by the browser tests (playwright) and the real Tavren window (DevTools protocol), which hand in a
// driver: { eval(expression) → JSON value, wheel(x, y, deltaY), pressTab() }.
//
// Never scrollIntoView or scrollTop: those move a pane that the wheel cannot, and so hide the fault.

// The frame's tabs, in their order.
export const TABS = ['connect', 'network', 'peers', 'logs', 'diagnostics', 'general', 'about'];

// The page-side view of one tab: its pane (the scroller), the lowest element of its content that is not
// inside a scroller of its own (a long log box or JSON box scrolls by itself), the header and the tab list.
const GEOMETRY = (name) => `(() => {
  const pane = document.querySelector('[data-testid=pane-${name}]');
  const header = document.querySelector('[data-testid=frame-header]');
  const tab = document.querySelector('[data-testid=tab-${name}]');
  if (!pane || !header || !tab) return null;
  const inner = (el) => {
    for (let p = el.parentElement; p && p !== pane; p = p.parentElement) {
      const o = getComputedStyle(p).overflowY;
      if (o === 'auto' || o === 'scroll' || o === 'hidden') return true;
    }
    return false;
  };
  let last = null;
  let lastRect = null;
  for (const el of pane.querySelectorAll('*')) {
    const r = el.getBoundingClientRect();
    if (r.width < 1 || r.height < 1 || inner(el)) continue;
    if (!lastRect || r.bottom >= lastRect.bottom) { last = el; lastRect = r; }
  }
  const box = (r) => r && { top: r.top, bottom: r.bottom, left: r.left, right: r.right };
  const a = document.activeElement;
  return {
    pane: box(pane.getBoundingClientRect()), header: box(header.getBoundingClientRect()),
    tab: box(tab.getBoundingClientRect()), last: box(lastRect), viewport: innerHeight,
    lastName: last ? (last.tagName.toLowerCase() + ' "' + (last.textContent || '').trim().slice(0, 40) + '"') : '',
    paneScroll: pane.scrollTop, overflow: pane.scrollHeight - pane.clientHeight,
    frameScroll: (() => { let n = 0; for (let p = pane.parentElement; p; p = p.parentElement) n += p.scrollTop; return n; })(),
    focus: a && a !== document.body ? { inPane: pane.contains(a), rect: box(a.getBoundingClientRect()),
      testid: (a.closest('[data-testid]') || {}).dataset?.testid || '' } : null,
  };
})()`;

const visibleIn = (r, pane, viewport) => r.top >= pane.top - 1 && r.bottom <= pane.bottom + 1 && r.bottom <= viewport + 1;

function assertFrameStill(g, before, where) {
  if (Math.abs(g.header.top) > 0.5 || g.frameScroll !== 0)
    throw new Error(`${where}: the frame scrolled (header top ${g.header.top}, frame scroll ${g.frameScroll})`);
  if (Math.abs(g.tab.top - before.tab.top) > 0.5)
    throw new Error(`${where}: the tab list moved from ${before.tab.top} to ${g.tab.top}`);
}

// Wheels down over the pane's left margin (outside any inner scroller) until the tab's lowest element is
// in view; returns the geometry at the end. Throws with what was seen when the wheel cannot get there.
export async function wheelToEnd(driver, name, where) {
  const first = await driver.eval(GEOMETRY(name));
  if (!first || !first.last) throw new Error(`${where}: tab ${name} has no pane or content`);
  let g = first;
  for (let i = 0; i < 60 && !visibleIn(g.last, g.pane, g.viewport); i++) {
    await driver.wheel(g.pane.left + 6, (g.pane.top + g.pane.bottom) / 2, 200);
    await new Promise((r) => setTimeout(r, 40));
    g = await driver.eval(GEOMETRY(name));
  }
  if (!visibleIn(g.last, g.pane, g.viewport)) {
    throw new Error(`${where}: the end of tab ${name} (${g.lastName}, bottom ${Math.round(g.last.bottom)}) stays out of ` +
      `view below ${Math.round(Math.min(g.pane.bottom, g.viewport))} after wheeling; pane scroll ${g.paneScroll} of ${g.overflow}`);
  }
  assertFrameStill(g, first, `${where}, tab ${name}`);
  return g;
}

// Moves the keyboard focus down through the tab with Tab presses until `targetTestId` holds it (or a limit
// of presses); after every press the header and the tab list are where they were, and the focused control
// inside the pane is in view (the pane scrolled to it, not the frame).
export async function tabThrough(driver, name, targetTestId, where) {
  const first = await driver.eval(GEOMETRY(name));
  if (!first) throw new Error(`${where}: tab ${name} has no pane`);
  for (let i = 0; i < 60; i++) {
    await driver.pressTab();
    await new Promise((r) => setTimeout(r, 30));
    const g = await driver.eval(GEOMETRY(name));
    assertFrameStill(g, first, `${where}, Tab press ${i + 1}`);
    if (g.focus && g.focus.inPane && !visibleIn(g.focus.rect, g.pane, g.viewport))
      throw new Error(`${where}: the focused control (${g.focus.testid}) is out of view after Tab press ${i + 1}`);
    if (g.focus && g.focus.testid === targetTestId) {
      if (g.paneScroll <= 0) throw new Error(`${where}: focus reached ${targetTestId} without the pane scrolling`);
      return i + 1;
    }
  }
  throw new Error(`${where}: the focus never reached ${targetTestId}`);
}
