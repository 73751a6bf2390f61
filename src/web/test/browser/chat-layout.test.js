'use strict';
// The layout of a long conversation while it is scrolled.
const { describe, it, before, after } = require('node:test');
const assert = require('node:assert/strict');
const { suite, writeSession, settled } = require('./harness');

const s = suite();
before(() => s.before());
after(() => s.after());

// A conversation of `pairs` questions and answers of a few paragraphs each.
function longConversation(pairs) {
  const messages = [];
  for (let i = 0; i < pairs; i++) {
    messages.push({ role: 'user', content: `question ${i}` });
    const paragraphs = [];
    for (let p = 0; p < 2 + (i % 4); p++) paragraphs.push(`answer ${i} paragraph ${p}: ` + 'words of the answer '.repeat(20));
    messages.push({ role: 'assistant', content: paragraphs.join('\n\n') });
  }
  return messages;
}

describe('a long conversation', () => {
  it('keeps the size of every drawn message while it is scrolled, so the scroll length holds still', async () => {
    await s.run({ server: { prepare: ({ home }) => writeSession(home, 'long', longConversation(40)) } }, async (app) => {
      const { page } = app;
      await page.evaluate(() => window.loadSession('long'));
      await page.waitForSelector('.msg-user >> text=question 39');
      const list = page.locator('#chatMessages');
      // Scrolled from the end to the start, every message drawn on the way.
      const scrollTo = (top) => list.evaluate((el, y) => { el.scrollTop = y; }, top);
      for (let step = 0; step < 40; step++) {
        const top = await list.evaluate((el) => el.scrollTop);
        if (top === 0) break;
        await scrollTo(Math.max(0, top - 1500));
        await settled(page);
      }
      await scrollTo(0);
      await settled(page);
      assert.equal(await page.locator('.msg-stub').count(), 0, 'every message is drawn once scrolled past');
      // Scrolling back and forth changes the length no more: messages out of
      // view keep the size they were drawn at.
      const lengths = [];
      const heights = [];
      for (const where of ['end', 'middle', 'start', 'end', 'start']) {
        await list.evaluate((el, w) => {
          el.scrollTop = w === 'end' ? el.scrollHeight : w === 'middle' ? el.scrollHeight / 2 : 0;
        }, where);
        await settled(page);
        lengths.push(await list.evaluate((el) => el.scrollHeight));
        heights.push(await page.locator('.messages > .msg').evaluateAll((msgs) => Math.min(...msgs.map((m) => m.getBoundingClientRect().height))));
      }
      assert.ok(Math.max(...lengths) - Math.min(...lengths) < 2, `scroll lengths ${lengths.join(', ')}`);
      assert.ok(Math.min(...heights) > 30, `the smallest message is ${Math.min(...heights)} px high`);
    });
  });
});
