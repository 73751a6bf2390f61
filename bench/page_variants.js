// Runs a browser benchmark against this page and, when BASELINE_PAGE names a saved page,
// against that one first, in one served program: `repliesOf()` gives the model replies one
// variant consumes, `runVariant(app, variant)` measures one ({label, html}; html null for
// this page).
const fs = require('fs');
const h = require('../src/web/test/browser/harness');

async function runPageVariants(repliesOf, runVariant) {
  const s = h.suite();
  await s.before();
  const variants = [];
  if (process.env.BASELINE_PAGE) variants.push({ label: `baseline: ${process.env.BASELINE_PAGE}`, html: fs.readFileSync(process.env.BASELINE_PAGE, 'utf8') });
  variants.push({ label: 'this page', html: null });
  const replies = variants.flatMap(() => repliesOf());
  const app = await s.app({ script: h.chatScript(replies), open: false });
  try {
    for (const variant of variants) await runVariant(app, variant);
  } finally {
    await app.cleanup();
    await s.after();
  }
}

function runMain(main) {
  main().catch((error) => {
    console.error(error);
    process.exit(1);
  });
}

module.exports = { runPageVariants, runMain };
