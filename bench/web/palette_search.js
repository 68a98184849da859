// Search palette: time from the last key of a query to its results drawn on screen, in the
// real program with 10,000 stored meetings. The reference measured in the same run is the
// palette's own wait before it searches (120 ms) plus one `search_meetings` round trip from
// the page; the figure of interest is what the page adds on top and the whole against the
// 250 ms target.
//
//   cd tests/e2e && npm ci && cd ../.. && node bench/web/palette_search.js
//   (ORVANE_BINARY, ORVANE_SEED_BINARY as for the screen tests)

import { inPage, startProgram, waitInPage } from '../../tests/e2e/harness.js';

const MEETINGS = Number(process.env.BENCH_MEETINGS ?? 10_000);
const ROUNDS = Number(process.env.BENCH_ROUNDS ?? 5);
const TARGET_MS = 250;
const QUERIES = ['roadmap', 'budget hiring', 'launch', 'customer retro', 'meeting 4321', 'pricing', 'design review', 'metrics'];

const median = (xs) => [...xs].sort((a, b) => a - b)[Math.floor(xs.length / 2)];
const worst = (xs) => Math.max(...xs);

const program = await startProgram({
  seed: { session: { user_id: 'bench', email: 'bench@example.com' }, generate_meetings: MEETINGS },
});
try {
  await waitInPage(program, 'main', `return document.querySelector('[data-shell]')`, 'the shell');
  const run = (script, ...args) => inPage(program, 'main', script, ...args);

  // One search round trip from the page, as the palette makes it.
  const roundTrip = async (query) =>
    program.driver.executeAsyncScript(
      `const done = arguments[arguments.length - 1];
       const t0 = performance.now();
       window.webkit.messageHandlers.orvane.postMessage({ op: 'invoke', cmd: 'search_meetings', args: { query: arguments[0], limit: 12 } })
         .then((r) => done({ ms: performance.now() - t0, ids: (r.ok ?? []).map((m) => m.id) }));`,
      query,
    );

  const reference = [];
  const rendered = [];
  for (let round = 0; round < ROUNDS; round++) {
    for (const query of QUERIES) {
      const ref = await roundTrip(query);
      reference.push(ref.ms);
      await run(`window.dispatchEvent(new KeyboardEvent('keydown', { key: 'k', ctrlKey: true }))`);
      await waitInPage(program, 'main', `return document.activeElement?.matches('[data-palette-input]')`, 'palette');
      // The palette opens empty; the query arrives as the last key of a burst.
      const ms = await program.driver.executeAsyncScript(
        `const [text, want] = arguments;
         const done = arguments[arguments.length - 1];
         const shown = () => [...document.querySelectorAll('[data-palette-result]')].map((e) => e.dataset.paletteResult).join();
         const body = document.querySelector('[data-palette-body]');
         const t0 = performance.now();
         const check = () => {
           if (shown() !== want) return false;
           // Drawn: the frame after the change.
           requestAnimationFrame(() => done(performance.now() - t0));
           return true;
         };
         const watch = new MutationObserver(() => check() && watch.disconnect());
         watch.observe(body, { childList: true, subtree: true, characterData: true });
         const el = document.activeElement;
         Object.getOwnPropertyDescriptor(HTMLInputElement.prototype, 'value').set.call(el, text);
         el.dispatchEvent(new Event('input', { bubbles: true }));
         setTimeout(() => { watch.disconnect(); done(-1); }, 5000);`,
        query,
        ref.ids.join(),
      );
      if (ms < 0) throw new Error(`results for "${query}" never showed`);
      rendered.push(ms);
      await run(`window.dispatchEvent(new KeyboardEvent('keydown', { key: 'Escape' }))`);
    }
  }
  const ref = median(reference) + 120;
  console.log(`search palette, ${MEETINGS} meetings, ${rendered.length} queries`);
  console.log(`  search_meetings round trip: median ${median(reference).toFixed(1)} ms, worst ${worst(reference).toFixed(1)} ms`);
  console.log(`  last key to drawn results:  median ${median(rendered).toFixed(1)} ms, worst ${worst(rendered).toFixed(1)} ms`);
  console.log(`  against wait + round trip (${ref.toFixed(1)} ms): ratio ${(median(rendered) / ref).toFixed(2)}`);
  console.log(`  target ${TARGET_MS} ms: ${worst(rendered) < TARGET_MS ? 'met' : 'MISSED'}`);
  process.exitCode = worst(rendered) < TARGET_MS ? 0 : 1;
} finally {
  await program.stop();
}
