// The web processes of one run of the program, found by the home folder in their
// environment, and what they use: CPU time over a stretch and private memory.

import { readFileSync, readdirSync } from 'node:fs';
import { execFileSync } from 'node:child_process';

const ticks = Number(execFileSync('getconf', ['CLK_TCK'], { encoding: 'utf8' }).trim());

// The web processes started for the run whose home folder is `home`.
export function webProcesses(home) {
  const out = [];
  for (const pid of readdirSync('/proc').filter((n) => /^\d+$/.test(n))) {
    try {
      if (!readFileSync(`/proc/${pid}/comm`, 'utf8').startsWith('WebKitWebProces')) continue;
      if (readFileSync(`/proc/${pid}/environ`, 'utf8').split('\0').includes(`HOME=${home}`)) out.push(pid);
    } catch {
      // gone meanwhile
    }
  }
  return out;
}

// User and system time of `pids` in clock ticks.
function cpuTicks(pids) {
  let sum = 0;
  for (const pid of pids) {
    const stat = readFileSync(`/proc/${pid}/stat`, 'utf8');
    const fields = stat.slice(stat.lastIndexOf(')') + 2).split(' ');
    sum += Number(fields[11]) + Number(fields[12]); // utime, stime
  }
  return sum;
}

// Percent of one core that `pids` used over the next `s` seconds.
export async function percentOver(pids, s) {
  const t0 = process.hrtime.bigint();
  const c0 = cpuTicks(pids);
  await new Promise((r) => setTimeout(r, s * 1000));
  const c1 = cpuTicks(pids);
  const wall = Number(process.hrtime.bigint() - t0) / 1e9;
  return ((c1 - c0) / ticks / wall) * 100;
}

// Private memory (clean and dirty pages no other process maps) of `pids`, in MB.
export function privateMb(pids) {
  let kb = 0;
  for (const pid of pids) {
    const text = readFileSync(`/proc/${pid}/smaps_rollup`, 'utf8');
    for (const m of text.matchAll(/^Private_(?:Clean|Dirty):\s+(\d+) kB/gm)) kb += Number(m[1]);
  }
  return kb / 1024;
}
