// What the screenshots showed: every gateway input's example addresses fit its box at the default window
// size, and the daemon-offline bar is drawn in the theme's warning colours.
const PLACEHOLDER_FIT = (selector) => `(() => {
  const el = document.querySelector(${JSON.stringify(selector)});
  const input = el.tagName === 'INPUT' ? el : el.querySelector('input');
  const cs = getComputedStyle(input);
  const ctx = document.createElement('canvas').getContext('2d');
  ctx.font = cs.font;
  return {
    text: input.placeholder, need: Math.ceil(ctx.measureText(input.placeholder).width),
    room: Math.floor(input.clientWidth - parseFloat(cs.paddingLeft) - parseFloat(cs.paddingRight)),
  };
})()`;

export function lookCases({ openPage, assert }) {
  const fits = async (page, selector, where) => {
    const m = await page.evaluate(PLACEHOLDER_FIT(selector));
    assert(m.text && m.need <= m.room, `${where}: the placeholder "${m.text}" needs ${m.need}px, the box has ${m.room}px`);
  };
  return [
    ['gateway placeholders fit; the offline bar uses the theme warning colours', async () => {
      let t = await openPage();
      try {
        await t.page.getByTestId('gateway-input').waitFor();
        await fits(t.page, '[data-testid=gateway-input]', 'sign-in view');
      } finally {
        await t.close();
      }
      t = await openPage({ signedIn: true });
      try {
        const { page, native } = t;
        native.daemon.online = false;
        await native.pushStatus();
        const bar = page.getByTestId('daemon-offline-bar');
        await bar.waitFor();
        await page.waitForTimeout(300);
        await t.shot('50-connect-daemon-offline');
        const colours = await bar.evaluate((el) => [getComputedStyle(el).backgroundColor, getComputedStyle(el).borderTopColor]);
        assert(colours[0] === 'rgb(254, 247, 224)' && colours[1] === 'rgb(254, 239, 195)', 'offline bar colours ' + colours.join(', '));
        await page.getByTestId('tab-general').click();
        await page.getByTestId('general-gateway').waitFor();
        await fits(page, '[data-testid=general-gateway]', 'general tab');
        assert(t.errors.length === 0, t.errors.join('\n'));
      } finally {
        await t.close();
      }
      t = await openPage({ hash: '#tray' });
      try {
        await t.page.getByTestId('compact-gateway').waitFor();
        await fits(t.page, '[data-testid=compact-gateway]', 'compact panel');
      } finally {
        await t.close();
      }
    }],
  ];
}
