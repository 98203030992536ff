// How smoothly the window runs while a track plays: a command sent from the
// page every 100 ms and the time each took to be answered, counted from when
// it was due (a page thread held up by a long paint delays the send as well as
// the answer), the gaps between the page's animation frames, and the CPU time
// of the web process meanwhile. Shared by the cover tests and the cover bench.
import { execFileSync } from "node:child_process";
import { mkdirSync, readFileSync } from "node:fs";
import { dirname } from "node:path";
import { processesOf } from "./processes.mjs";

/** A frame gap longer than this is a frame the user sees as a stutter. */
export const LONG_FRAME_MS = 50;

/**
 * Writes a cover picture `side` pixels square: a JPEG of a test pattern (detail
 * everywhere, as a scan has) or a still GIF of one colour, by `path`'s extension.
 */
export function makeCoverPicture(path, side) {
  mkdirSync(dirname(path), { recursive: true });
  const gif = path.endsWith(".gif");
  const source = gif ? `color=c=teal:s=${side}x${side}` : `testsrc2=s=${side}x${side}`;
  execFileSync("ffmpeg", [
    "-hide_banner", "-loglevel", "error", "-y", "-f", "lavfi", "-i", source, "-frames:v", "1",
    ...(gif ? [] : ["-q:v", "4"]), path,
  ]);
  return path;
}

/** The web process's CPU time so far (user and system), in ms. */
function cpuMs(pid) {
  const fields = readFileSync(`/proc/${pid}/stat`, "latin1").replace(/^.*\) /, "").split(" ");
  // After the name: state is field 0, utime field 11, stime field 12 (clock ticks of 10 ms).
  return (Number(fields[11]) + Number(fields[12])) * 10;
}

/**
 * Measures for `ms`: a command every `everyMs` from the page, the animation
 * frames' gaps and the web process's CPU. Resolves to { answers (ms each, in
 * order), median, slowest, frames, longFrames, cpu (the web process's share of
 * one core, 0 to 1) }. The driver's script time-out must exceed `ms` by a few
 * seconds.
 */
export async function measureSmoothness(app, { ms = 15000, everyMs = 100 } = {}) {
  const [web] = processesOf(app.configHome, "WebKitWebProcess");
  if (web === undefined) throw new Error("no web process for this launch");
  const cpuBefore = cpuMs(web);
  const wallBefore = Date.now();
  const page = await app.driver.executeAsyncScript(`
    const [ms, every, done] = arguments;
    const answers = [];
    const gaps = [];
    const start = performance.now();
    let last = start;
    let frames = true;
    const frame = (now) => {
      gaps.push(now - last);
      last = now;
      if (frames) requestAnimationFrame(frame);
    };
    requestAnimationFrame(frame);
    let sent = 0;
    let open = 0;
    const finish = () => {
      if (open > 0 || sent * every < ms) return;
      frames = false;
      done({ answers, gaps });
    };
    const send = () => {
      const due = start + sent * every;
      sent++;
      open++;
      const answered = () => {
        answers.push(performance.now() - due);
        open--;
        finish();
      };
      window.__SONAVEL__.invoke("plugin:database|get_all_playlists", {}).then(answered, answered);
      if (sent * every < ms) setTimeout(send, Math.max(0, start + sent * every - performance.now()));
    };
    send();`, ms, everyMs);
  const cpu = (cpuMs(web) - cpuBefore) / (Date.now() - wallBefore);
  const sorted = [...page.answers].sort((a, b) => a - b);
  return {
    answers: page.answers,
    median: sorted[Math.floor(sorted.length / 2)],
    slowest: sorted.at(-1),
    frames: page.gaps.length,
    longFrames: page.gaps.filter((gap) => gap > LONG_FRAME_MS).length,
    longestFrame: Math.max(...page.gaps),
    cpu,
  };
}

/** One line of figures for a measurement. */
export function describeSmoothness(row) {
  return `answers median ${row.median.toFixed(0)} ms, slowest ${row.slowest.toFixed(0)} ms; ` +
    `frames over ${LONG_FRAME_MS} ms: ${row.longFrames} of ${row.frames} (longest ${row.longestFrame.toFixed(0)} ms); ` +
    `web process ${(row.cpu * 100).toFixed(0)} % of a core`;
}
