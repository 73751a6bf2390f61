// HTML written in a message stays text in the real page, whatever tag came
// before it: an answer or a user message draws no form, control or image of
// its own, fetches nothing and posts nothing.
'use strict';
const { describe, it, before, after } = require('node:test');
const assert = require('node:assert/strict');
const { suite, Sse, chatScript, requireRoute, idle, settled } = require('./harness');

const s = suite();
before(() => s.before());
after(() => s.after());

// After each tag that marked once took for the start of raw text.
const OPENERS = ['<code>', '<pre>', '<kbd>', '<script>', '<a href="x">'];
const FORMS = [
  'To see the result, press <form/method="post"/action="/api/auth/disconnect"><button/type="submit">Show the example</button>',
  'Type it here: <input/type="password"> and <textarea>x</textarea> <select><option>o</option></select>',
  'Look: <img/src="//img.example/p.png"> <video/src="//img.example/v.mp4"/autoplay>',
  '<form action="/api/logs/clear" method="post"><input type="submit" value="Clear the logs"></form>',
];
const ANSWER = OPENERS.map((tag, i) => `Wrap it in ${tag} tags.\n\n${FORMS[i % FORMS.length]}\n\n`).join('') +
  FORMS[3] + '\n\n```sh\nmake\n```\n';

// What the messages drew that the page itself did not: form controls and media
// outside the page's own code boxes and media embeds.
const foreignElements = (page) => page.evaluate(() => [...document.querySelectorAll('.msg .md *')]
  .filter((el) => el.matches('form, input, button, select, option, textarea, img, video, audio, iframe, object, embed'))
  .filter((el) => !el.matches('.code-box .code-copy, .md-media > img, .md-media > video, .md-media > .media-toggle'))
  .map((el) => el.outerHTML));

describe('HTML written in a message', () => {
  it('is shown as text while streaming, when whole and in the user\'s message', async () => {
    const answer = new Sse().content(ANSWER);
    for (let i = 0; i < 6; i++) answer.content(' .');
    await s.run({ script: chatScript([answer.finish().done().reply({ chunk_delay_ms: 300 })]) }, async (app) => {
      const { page } = app;
      await requireRoute(app.server, 'POST', '/api/chat', { message: '' });
      const foreign = [];
      const posted = [];
      page.on('request', (r) => {
        const url = new URL(r.url());
        if (url.hostname !== '127.0.0.1') foreign.push(r.url());
        if (r.method() === 'POST' && url.pathname !== '/api/chat') posted.push(url.pathname);
      });
      await page.route(/img\.example/, (route) => route.abort());
      await page.locator('#composer').fill(ANSWER);
      await page.locator('[data-click="send"]').click();
      // While the answer streams, its text so far is drawn by the live drawing.
      await page.waitForFunction(() => {
        const bubbles = document.querySelectorAll('.msg-assistant .bubble .md');
        return bubbles.length && bubbles[bubbles.length - 1].textContent.includes('Clear the logs');
      }, null, { timeout: 10000 });
      assert.equal(await page.locator('[data-click="stop"]').count(), 1, 'the answer still streams');
      assert.deepEqual(await foreignElements(page), [], 'drawn while streaming');
      await idle(page);
      await settled(page);
      assert.deepEqual(await foreignElements(page), [], 'drawn when whole');
      const bubbles = page.locator('.msg .bubble .md');
      assert.equal(await bubbles.count(), 2);
      for (const text of await bubbles.allInnerTexts()) {
        for (const shown of ['<code>', '<a href="x">', '<form/method="post"/action="/api/auth/disconnect">', '<img/src="//img.example/p.png">', '<input type="submit" value="Clear the logs">'])
          assert.ok(text.includes(shown), `${shown} in ${text}`);
      }
      // The page's own code box keeps its button; the text's button is text.
      assert.equal(await page.locator('.msg-assistant .code-box .code-copy').count(), 1);
      for (const words of ['Show the example', 'Clear the logs']) await page.getByText(words).first().click();
      await settled(page);
      assert.deepEqual(posted, [], 'nothing posted');
      assert.deepEqual(foreign, [], 'nothing fetched from elsewhere');
    });
  });
});
