// Tall tabs at the window's minimum, default and maximum sizes (the page fills the window's content): the
// wheel reaches the end of every tab and the keyboard focus walks down the network tab, while the header
// bar and the tab list stay put. One screenshot per tab at the minimum size goes to the test output.
import { TABS, tabThrough, wheelToEnd } from './tab_scroll.mjs';
import { DIAGNOSTICS } from './mock_native.mjs';

const SIZES = [['minimum', 820, 560], ['default', 920, 640], ['maximum', 1120, 780]];

// The playwright side of the driver that tab_scroll.mjs expects.
export function playwrightDriver(page) {
  return {
    eval: (expression) => page.evaluate(expression),
    async wheel(x, y, deltaY) {
      await page.mouse.move(x, y);
      await page.mouse.wheel(0, deltaY);
    },
    pressTab: () => page.keyboard.press('Tab'),
  };
}

export function scrollCases({ openPage, assert }) {
  return [
    ['every tab scrolls to its end by wheel; focus walks the network tab; header stays', async () => {
      const t = await openPage({ signedIn: true });
      try {
        const { page, native } = t;
        native.diagnostics = DIAGNOSTICS;
        native.logs = Array.from({ length: 40 }, (_, i) => ({
          id: i, timestamp: `2026-12-17T12:03:${String(i).padStart(2, '0')}.000Z`, level: i % 7 ? 'info' : 'warn', message: 'line ' + i,
        }));
        const driver = playwrightDriver(page);
        await page.getByTestId('connect-switch').click();
        await page.getByText('已受零信任安全访问保护').waitFor({ timeout: 10000 });
        for (const [size, width, height] of SIZES) {
          await page.setViewportSize({ width, height });
          for (const name of TABS) {
            await page.getByTestId('tab-' + name).click();
            if (name === 'diagnostics') {
              await page.getByTestId('diag-banner').waitFor();
              // The raw JSON section open: the end of the tab is the end of that box.
              if (!(await page.getByTestId('diag-raw').isVisible())) await page.getByText('查看底层原始状态与网络堆栈 JSON').click();
              await page.getByTestId('diag-raw').waitFor();
            }
            if (name === 'peers') await page.getByText('GitLab').waitFor();
            if (name === 'logs') await page.getByText('line 39').waitFor();
            await page.waitForTimeout(350);  // the pane's entry motion
            await wheelToEnd(driver, name, `${size} ${width}x${height}`);
            if (size === 'minimum') await t.shot(`40-min-${name}-end`);
          }
        }
        await page.setViewportSize({ width: 820, height: 560 });
        await page.getByTestId('tab-network').click();
        await page.waitForTimeout(350);
        await page.getByTestId('frame-header').click({ position: { x: 300, y: 24 } });
        const presses = await tabThrough(driver, 'network', 'input-mtu', 'minimum 820x560');
        await t.shot('41-min-network-focus-mtu');
        assert(presses > 3, 'the MTU box was reached through the tab\'s controls, presses: ' + presses);
        assert(t.errors.length === 0, t.errors.join('\n'));
      } finally {
        await t.close();
      }
    }],
  ];
}
