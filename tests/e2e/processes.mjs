// The processes around a running app, read from /proc: its children (shells, the web
// process) and their resident memory.

import { readdirSync, readFileSync, readlinkSync, realpathSync } from 'node:fs';

function stat(pid) {
  try {
    const text = readFileSync(`/proc/${pid}/stat`, 'utf8');
    const fields = text.slice(text.lastIndexOf(')') + 2).split(' ');
    return { name: text.slice(text.indexOf('(') + 1, text.lastIndexOf(')')), ppid: Number(fields[1]) };
  } catch {
    return null;
  }
}

export function processes() {
  return readdirSync('/proc')
    .filter((name) => /^\d+$/.test(name))
    .map((name) => ({ pid: Number(name), ...stat(name) }))
    .filter((p) => p.name !== undefined);
}

function environ(pid) {
  try {
    return readFileSync(`/proc/${pid}/environ`, 'latin1').split('\0');
  } catch {
    return [];
  }
}

/** The process of `binary` on the given display. */
export function appProcess(binary, display) {
  const exe = realpathSync(binary);
  return processes().find((p) => {
    try {
      return readlinkSync(`/proc/${p.pid}/exe`) === exe && environ(p.pid).includes(`DISPLAY=${display}`);
    } catch {
      return false;
    }
  });
}

/** The web process the app started. */
export function webProcess(app) {
  return processes().find((p) => p.name.startsWith('WebKitWebProces') && p.ppid === app.pid);
}

export function residentMb(pid) {
  const line = readFileSync(`/proc/${pid}/status`, 'utf8')
    .split('\n')
    .find((l) => l.startsWith('VmRSS:'));
  return line ? Number(line.split(/\s+/)[1]) / 1024 : 0;
}

/** The CPU time a process (or, with `tid`, one of its threads) has used so far, user and
 * system, in milliseconds. A process's main thread has the process's id. */
export function cpuMs(pid, tid) {
  const text = readFileSync(tid === undefined ? `/proc/${pid}/stat` : `/proc/${pid}/task/${tid}/stat`, 'utf8');
  const fields = text.slice(text.lastIndexOf(')') + 2).split(' ');
  return ((Number(fields[11]) + Number(fields[12])) * 1000) / 100;
}
