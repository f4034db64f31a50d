// Waits with a bound for the end-to-end tests: a condition polled, a promise (a child's line or end, an event)
// and a program run to its end. Each gives up after its limit with an error that says what did not come, so
// that a case whose program or stand-in never answers fails with that text instead of hanging until CTest kills
// it without a word.
import { execFile } from "node:child_process";
import { promisify } from "node:util";

const execFileAsync = promisify(execFile);

export const delay = (ms) => new Promise((resolve) => setTimeout(resolve, ms));

// Polls `probe` until it gives a truthy value, which is returned. `describe` adds what was seen to the error.
export async function waitFor(what, probe, { timeout = 15000, interval = 100, describe } = {}) {
  const deadline = Date.now() + timeout;
  for (;;) {
    const value = await probe();
    if (value) return value;
    if (Date.now() >= deadline) {
      const seen = describe ? `\n${await describe()}` : "";
      throw new Error(`timed out after ${timeout} ms waiting for ${what}${seen}`);
    }
    await delay(interval);
  }
}

// What `promise` settles with, or an error naming `what` when it has not settled within `timeout` ms.
// `describe` adds what was seen meanwhile to the error.
export async function within(what, promise, { timeout = 60000, describe } = {}) {
  let timer;
  const late = new Promise((_, reject) => {
    timer = setTimeout(async () => {
      const seen = describe ? `\n${await describe()}` : "";
      reject(new Error(`${what} did not come within ${timeout} ms${seen}`));
    }, timeout);
  });
  try {
    return await Promise.race([promise, late]);
  } finally {
    clearTimeout(timer);
  }
}

// Runs a program to its end as execFile does (its output, or a rejection for a failure), ending it when it
// has not ended within `options.timeout` ms (60 s unless given): a tool that waits for a window or a bus
// answer that never comes.
export async function run(program, args = [], options = {}) {
  const timeout = options.timeout ?? 60000;
  try {
    return await execFileAsync(program, args, { ...options, timeout, killSignal: "SIGKILL" });
  } catch (error) {
    if (error.killed && error.signal === "SIGKILL") {
      throw new Error(`${program} ${args.join(" ")} did not end within ${timeout} ms`, { cause: error });
    }
    throw error;
  }
}
