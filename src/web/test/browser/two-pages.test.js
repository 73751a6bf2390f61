'use strict';
// Two pages on one conversation: what one page does to the saved session, the
// other shows before its next message goes out.
const { describe, it, before, after } = require('node:test');
const assert = require('node:assert/strict');
const { suite, chatScript, textAnswer, writeSession, send, idle, openPage, captureChatBodies, settled, until } = require('./harness');

const s = suite();
before(() => s.before());
after(() => s.after());

const SAVED = [{ role: 'user', content: 'first question' }, { role: 'assistant', content: 'first answer' }];

const shownTexts = (page) => page.locator('.messages > .msg .md').allInnerTexts();
const toastText = (page, text) => page.waitForSelector(`.toast >> text=${text}`);

// Every notification the page shows from now on, also those gone again.
async function recordToasts(page) {
  await page.evaluate(() => {
    window.shownToasts = [];
    new MutationObserver((changes) => {
      for (const change of changes) for (const node of change.addedNodes) window.shownToasts.push(node.textContent);
    }).observe(document.getElementById('toasts'), { childList: true });
  });
  return () => page.evaluate(() => window.shownToasts.slice());
}

describe('two pages on one conversation', () => {
  it('a page shows what another page added before its next message, and its own chats are no change', async () => {
    const answers = ['answer of B', 'answer of A', 'second answer of A', 'third answer of B'].map(textAnswer);
    await s.run({ script: chatScript(answers), server: { prepare: ({ home }) => writeSession(home, 'shared', SAVED) } }, async (app) => {
      const a = app.page;
      const sentByA = captureChatBodies(a);
      const toastsOfA = await recordToasts(a);
      const b = (await openPage(app.context, app.server)).page;
      for (const page of [a, b]) {
        await page.evaluate(() => window.loadSession('shared'));
        await page.waitForSelector('.msg-user >> text=first question');
      }
      await send(b, 'question of B');
      await b.waitForSelector('.msg-assistant >> text=answer of B');
      await idle(b);

      // A's message would be answered with B's exchange in its history: A shows
      // that exchange first, says so, and keeps the message unsent.
      await send(a, 'question of A');
      await toastText(a, 'changed outside this page');
      assert.deepEqual(await shownTexts(a), ['first question', 'first answer', 'question of B', 'answer of B']);
      assert.equal(await a.locator('#composer').inputValue(), 'question of A');
      await settled(a);
      assert.equal(sentByA.length, 0, 'A sent its message without showing the change');

      // Sent again, it goes out; A's own chats change nothing to follow.
      await a.locator('[data-click="send"]').click();
      await a.waitForSelector('.msg-assistant >> text=answer of A');
      await idle(a);
      await send(a, 'again from A');
      await a.waitForSelector('.msg-assistant >> text=second answer of A');
      await idle(a);
      assert.equal(sentByA.length, 2);
      assert.deepEqual(sentByA.map((body) => body.session), ['shared', 'shared']);
      assert.deepEqual(await toastsOfA(), [
        'This conversation changed outside this page: it now shows what the server saved; your message was not sent and is still in the box']);

      // Looking at A again is enough for it to show what B added meanwhile.
      await b.evaluate(() => window.loadSession('shared'));
      await b.waitForSelector('.msg-assistant >> text=second answer of A');
      await send(b, 'late question of B');
      await b.waitForSelector('.msg-assistant >> text=third answer of B');
      await idle(b);
      await a.evaluate(() => window.dispatchEvent(new Event('focus')));
      await a.waitForSelector('.msg-assistant >> text=third answer of B');
      assert.deepEqual((await shownTexts(a)).slice(-2), ['late question of B', 'third answer of B']);
      assert.equal(sentByA.length, 2);
      assert.equal((await toastsOfA()).length, 2);
      await b.close();
    });
  });

  it('a page whose session another page deleted starts a new conversation instead of showing the old one', async () => {
    await s.run({
      script: chatScript([textAnswer('fresh answer')]),
      server: { prepare: ({ home }) => writeSession(home, 'doomed', SAVED) },
    }, async (app) => {
      const a = app.page;
      const sentByA = captureChatBodies(a);
      const other = await openPage(app.context, app.server, { onDialog: (d) => d.accept() });
      const b = other.page;
      for (const page of [a, b]) {
        await page.evaluate(() => window.loadSession('doomed'));
        await page.waitForSelector('.msg-user >> text=first question');
      }
      await b.evaluate(() => window.deleteSession('doomed'));
      await until(() => other.dialogs.length > 0);
      await b.waitForSelector('.empty-chat');

      await send(a, 'still there?');
      await toastText(a, 'deleted outside this page');
      assert.equal(await a.locator('.messages > .msg').count(), 0);
      assert.equal(await a.locator('#composer').inputValue(), 'still there?');
      await settled(a);
      assert.equal(sentByA.length, 0);

      // The next message starts a session of its own: the deleted one is not
      // brought back under the old name.
      await a.locator('[data-click="send"]').click();
      await a.waitForSelector('.msg-assistant >> text=fresh answer');
      await idle(a);
      assert.equal(sentByA.length, 1);
      assert.notEqual(sentByA[0].session, 'doomed');
      assert.deepEqual(await shownTexts(a), ['still there?', 'fresh answer']);
      const list = await (await fetch(app.server.url + '/api/sessions')).json();
      assert.ok(!list.some((entry) => entry.name === 'doomed'), JSON.stringify(list));
      await b.close();
    });
  });
});
