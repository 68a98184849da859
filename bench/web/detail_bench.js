// Whole-run benchmark of the meeting detail view in the real web view (not run by CTest):
//   cd tests/e2e && npm ci && node ../../bench/web/detail_bench.js
// (ORVANE_BINARY as for the screen tests). It reports:
// - opening a two-hour meeting (1,440 transcript segments, a long summary and notes) until
//   the loaded view is drawn, against a one-segment meeting opened in the same run;
// - the Markdown writing of a 10,000-word notes document after one keystroke, p50/p95,
//   and the whole keystroke (edit, writing, the view's update), p50/p95.
import { mkdtempSync, rmSync } from 'node:fs';
import { tmpdir } from 'node:os';
import { join } from 'node:path';

import { startFakeBackend } from '../../tests/e2e/fake_backend.js';
import { inPage, startProgram, waitInPage } from '../../tests/e2e/harness.js';

const words = ['budget', 'launch', 'hiring', 'roadmap', 'customer', 'design', 'review', 'metrics', 'pricing', 'plan'];
const sentence = (n, k) => Array.from({ length: n }, (_, i) => words[(i * 7 + k) % words.length]).join(' ');

// 10,000 words of notes: headings, paragraphs and lists.
function notes() {
  const blocks = [];
  let count = 0;
  for (let i = 0; count < 10000; i++) {
    if (i % 10 === 0) blocks.push(`## Topic ${i / 10 + 1}`);
    if (i % 4 === 3) {
      blocks.push(['- ' + sentence(12, i), '- ' + sentence(12, i + 1), '- **' + sentence(6, i) + '**'].join('\n'));
      count += 30;
    } else {
      blocks.push(sentence(60, i) + ' *' + sentence(5, i) + '* `code`.');
      count += 66;
    }
  }
  return blocks.join('\n\n');
}

const now = Date.now();
const meeting = (id, title, durationMs) => ({
  id,
  title,
  started_at: now - durationMs - 3600000,
  ended_at: now - 3600000,
  duration_ms: durationMs,
  status: 'done',
});
const chunks = (id, n) =>
  Array.from({ length: n }, (_, i) => ({
    meeting_id: id,
    text: sentence(15, i),
    start_ms: i * 5000,
    end_ms: i * 5000 + 4800,
    speaker: i % 2 ? 'them' : 'you',
  }));

const seed = {
  session: { user_id: 'user-ana', email: 'ana@example.com', name: 'Ana Lima' },
  rows: {
    meetings: [{ ...meeting('long', 'Two hours', 7200000), notes: notes() }, meeting('short', 'One minute', 60000)],
    transcript_chunks: [...chunks('long', 1440), ...chunks('short', 1)],
    summaries: [
      { meeting_id: 'long', summary_text: Array.from({ length: 20 }, (_, i) => `## Part ${i}\n\n${sentence(40, i)}`).join('\n\n'), model_used: 'seed' },
      { meeting_id: 'short', summary_text: 'Short.', model_used: 'seed' },
    ],
  },
};

// Opens a meeting through the shell and resolves with the milliseconds until the loaded
// view has been drawn (two animation frames after it is in the document).
const OPEN = `
  const done = arguments[arguments.length - 1];
  const find = () => {
    const stack = [Object.entries(document.getElementById('root')).find(([k]) => k.startsWith('__reactContainer$'))[1].stateNode.current];
    while (stack.length) {
      const f = stack.pop();
      if (!f) continue;
      if (typeof f.memoizedProps?.onSelect === 'function' && 'onNewMeeting' in f.memoizedProps) return f.memoizedProps.onSelect;
      stack.push(f.child, f.sibling);
    }
  };
  const t0 = performance.now();
  find()(arguments[0]);
  const poll = () => {
    if (document.querySelector('[data-detail=loaded]')) requestAnimationFrame(() => requestAnimationFrame(() => done(performance.now() - t0)));
    else requestAnimationFrame(poll);
  };
  poll();`;

const BACK = `document.querySelector('[data-detail-back]').click();`;

// Times `n` keystrokes into the notes editor: the writing alone and the whole keystroke.
const KEYS = `
  const editor = document.querySelector('[data-detail-pane=notes] .ProseMirror').editor;
  const write = [], stroke = [];
  editor.commands.focus('end');
  for (let i = 0; i < arguments[0]; i++) {
    let t = performance.now();
    editor.storage.markdown.getMarkdown();
    write.push(performance.now() - t);
    t = performance.now();
    editor.commands.insertContent('x');
    stroke.push(performance.now() - t);
  }
  return { write, stroke, size: editor.storage.markdown.getMarkdown().length };`;

const pct = (list, p) => {
  const s = [...list].sort((a, b) => a - b);
  return s[Math.min(s.length - 1, Math.floor((p / 100) * s.length))];
};
const f = (x) => x.toFixed(1);

const fake = await startFakeBackend();
const home = mkdtempSync(join(tmpdir(), 'orvane-bench-detail-'));
const program = await startProgram({ home, keepHome: true, seed, env: { ORVANE_AUTOMATION_CONFIG: fake.settingsFile(home) } });
try {
  await waitInPage(program, 'main', `return document.querySelector('main')?.dataset.state === 'app'`, 'the shell');
  const times = { long: [], short: [] };
  for (let round = 0; round < 6; round++) {
    for (const id of ['short', 'long']) {
      const ms = await program.driver.executeAsyncScript(OPEN, id);
      if (round > 0) times[id].push(ms);
      await inPage(program, 'main', BACK);
      await waitInPage(program, 'main', `return !document.querySelector('[data-detail]')`, 'closed');
    }
  }
  const median = (l) => pct(l, 50);
  console.log(
    `open detail view: two-hour meeting median ${f(median(times.long))} ms (max ${f(Math.max(...times.long))}), ` +
      `one-segment meeting median ${f(median(times.short))} ms, ratio ${(median(times.long) / median(times.short)).toFixed(2)}; target < 300 ms`,
  );

  await program.driver.executeAsyncScript(OPEN, 'long');
  await inPage(program, 'main', `document.querySelector('[data-detail-tab=notes]').click()`);
  await waitInPage(program, 'main', `return !!document.querySelector('[data-detail-pane=notes] .ProseMirror')?.editor`, 'the notes editor');
  const run = await inPage(program, 'main', KEYS, 200);
  console.log(
    `10,000-word notes (${run.size} characters): writing Markdown p50 ${f(pct(run.write, 50))} ms, p95 ${f(pct(run.write, 95))} ms; ` +
      `whole keystroke p50 ${f(pct(run.stroke, 50))} ms, p95 ${f(pct(run.stroke, 95))} ms; target p95 < 16 ms`,
  );
} finally {
  await program.stop();
  await fake.close();
  rmSync(home, { recursive: true, force: true });
}
