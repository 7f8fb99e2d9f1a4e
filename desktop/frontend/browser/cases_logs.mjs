// The log box and its footer: whatever changes the shown lines (level, search typed or cleared, new entries,
// the user's wheel), the footer's "自动滚屏中" holds exactly while the box stands at its end.
export function logsCases({ openPage, assert }) {
  return [
    ['log footer tells the truth after filter, search and wheel', async () => {
      const t = await openPage({ signedIn: true });
      try {
        const { page, native } = t;
        const line = (i) => ({ id: i, timestamp: `2026-12-17T12:${String(10 + Math.floor(i / 60)).padStart(2, '0')}:${String(i % 60).padStart(2, '0')}.000Z`, level: i % 9 ? 'info' : 'warn', message: 'line ' + i });
        native.logs = Array.from({ length: 80 }, (_, i) => line(i));
        await page.getByTestId('tab-logs').click();
        await page.getByText('line 79', { exact: true }).waitFor();

        const state = () => page.evaluate(() => {
          const box = document.querySelector('[data-testid=log-box]');
          return {
            gap: box.scrollHeight - box.scrollTop - box.clientHeight, top: box.scrollTop,
            footer: document.querySelector('[data-testid=log-follow]').textContent,
          };
        });
        const check = async (what, want) => {
          await page.waitForTimeout(150);
          const s = await state();
          const following = s.footer === '自动滚屏中';
          assert(following === (s.gap <= 35), `${what}: footer "${s.footer}" but the box is ${s.gap}px from its end`);
          if (want !== undefined) assert(following === want, `${what}: following=${following}, want ${want}`);
          return s;
        };
        const level = async (label) => {
          await page.getByTestId('log-level').click();
          await page.locator('.ant-select-item-option').filter({ hasText: label }).click();
        };
        const wheelUp = async () => {
          const b = await page.getByTestId('log-box').boundingBox();
          await page.mouse.move(b.x + b.width / 2, b.y + b.height / 2);
          await page.mouse.wheel(0, -400);
        };

        await check('first load', true);
        await level('警告 (Warn)');
        await check('level warn');
        await level('全部级别');
        await check('level all again', true);
        await page.getByTestId('log-search').fill('line 7');
        await check('search typed');
        await page.locator('.ant-input-clear-icon').click();
        await page.getByText('line 79', { exact: true }).waitFor();
        await check('search cleared', true);

        await wheelUp();
        const paused = await check('wheel up', false);
        native.logs = [...native.logs, line(80)];
        await page.getByText('line 80', { exact: true }).waitFor();
        const after = await check('a new entry while paused', false);
        assert(after.top === paused.top, `the paused box moved from ${paused.top} to ${after.top}`);
        await page.getByTestId('log-search').fill('line');
        await check('search matching every line while paused', false);
        await page.locator('.ant-input-clear-icon').click();
        await check('search cleared while paused', false);
        await level('警告 (Warn)');
        await check('level warn while paused: the lines fit', true);
        await level('全部级别');
        await check('level all after that', true);

        await wheelUp();
        await check('wheel up again', false);
        await page.getByText('已暂停滚屏 · 回到底部').click();
        await page.waitForTimeout(800);
        await check('back to the end', true);
        assert(t.errors.length === 0, t.errors.join('\n'));
      } finally {
        await t.close();
      }
    }],
  ];
}
