'use strict';
// Node binding of the spindrel C library, through koffi (no add-on of its
// own to compile).
//
//   const spindrel = require('spindrel');
//   console.log(spindrel.version(), spindrel.libraryPath());
//   console.log(spindrel.probe('clip.mp4').rotation);
//   await spindrel.rotate('clip.mp4', 'upright.mp4', { onProgress: console.log });
//   await spindrel.rotate('clip.mp4', 'turned.mp4', { degrees: 90, lossless: true });
//   await spindrel.rotateMany(['a.mp4', 'b.mov'], 'upright/', { codec: 'hevc', sizeRatio: 0.5 });
//
// The library is looked for, in this order: the SPINDREL_LIBRARY
// environment variable, the build trees next to this package
// (../build-engine, then the probe-only ../build) or this package's own
// folder, and the system's loader (the engine library of the Debian
// package, libspindrel-engine.so.1, before the probe-only libspindrel.so.1).
//
// A job runs on the library's own threads. This module never waits for one
// on the event loop: it looks at the job's state on a timer, every few
// milliseconds, and frees the slot only once the job has ended (after a
// cancel too), when the free no longer has threads to wait for.

const fs = require('fs');
const path = require('path');
const koffi = require('koffi');

// The job states and start codes of include/spindrel.h, each code with the
// text beside it there.
const JOB_OPENING = 1;
const JOB_RUNNING = 2;
const JOB_DONE = 3;
const JOB_FAILED = 5;
const START_BAD_ARGUMENT = -1;
const START_BUSY = -2;
const START_NO_THREAD = -5;
const START_REFUSED = -6;
const START_BAD_OPTIONS = -7;
const START_UNKNOWN_OPTION = -8;
const START_BAD_OPTION_VALUE = -9;

const START_ERRORS = {
  [START_BAD_ARGUMENT]: 'bad arguments: a path empty, too long or holding a control byte, or degrees '
    + 'not a multiple of 90',
  [START_BUSY]: 'both job slots are busy',
  [START_NO_THREAD]: 'the library could not start a thread for the job',
  [START_REFUSED]: 'this build cannot rotate: the library is the probe-only build',
  [START_BAD_OPTIONS]: 'the job options are not one flat JSON object',
  [START_UNKNOWN_OPTION]: 'the job options name a key the library does not know',
  [START_BAD_OPTION_VALUE]: "a job option's value is out of range, or options clash (crf with size_ratio, "
    + 'lossless with an encoder option)',
};

// How often a job's state is looked at, and how often its progress is read
// (and onProgress called) at most; the last progress is always handed on.
const POLL_MS = 5;
const PROGRESS_EVERY_MS = 100;
// A cancelled job stops within a frame or two; past this the slot is freed
// anyway (free then waits for the threads itself).
const STOP_WAIT_MS = 30000;

// The engine build first wherever both are found: only it can rotate. The
// places and their order are the cases of tests/cases/library_search.json,
// which the Python package's search follows too.
const BUILDS = [
  ['build-engine', ['libspindrel-engine.so', 'libspindrel-engine.so.1']],
  ['build', ['libspindrel.so', 'libspindrel.so.1']],
];
const SYSTEM_NAMES = ['libspindrel-engine.so.1', 'libspindrel.so.1'];

class SpindrelError extends Error {
  // code: spindrel_start's negative answer (undefined when the job started
  // and then failed); result: the job's result object, when there is one.
  constructor(message, { code, result } = {}) {
    super(message);
    this.name = 'SpindrelError';
    if (code !== undefined) this.code = code;
    if (result !== undefined) this.result = result;
  }
}

function candidates() {
  const env = process.env.SPINDREL_LIBRARY;
  if (env) return [env];
  const found = [];
  for (const [folder, names] of BUILDS) {
    for (const where of [path.join(__dirname, '..', folder), __dirname]) {
      for (const name of names) {
        const full = path.join(where, name);
        if (fs.existsSync(full)) found.push(path.normalize(full));
      }
    }
  }
  // The loader's own search by soname: the installed packages.
  return found.concat(SYSTEM_NAMES);
}

let lib = null;

function load() {
  if (lib) return lib;
  const tried = [];
  for (const candidate of candidates()) {
    let handle;
    try {
      handle = koffi.load(candidate);
    } catch (err) {
      tried.push(`${candidate} (${err.message})`);
      continue;
    }
    lib = {
      path: candidate,
      probe: handle.func('const char *spindrel_probe(const char *path)'),
      start: handle.func('int spindrel_start(const char *in_path, const char *out_path, int degrees)'),
      status: handle.func('int spindrel_status(int id)'),
      progress: handle.func('const char *spindrel_progress(int id)'),
      result: handle.func('const char *spindrel_result(int id)'),
      cancel: handle.func('void spindrel_cancel(int id)'),
      free: handle.func('void spindrel_free(int id)'),
      version: handle.func('const char *spindrel_version()'),
      startWith: startWithOf(handle),
    };
    quietFFmpeg();
    return lib;
  }
  throw new SpindrelError('spindrel library not found; tried: ' + tried.join('; '));
}

// The ninth export, spindrel_start with job options: the engine build's
// alone, so the probe-only build's handle has none (null).
function startWithOf(handle) {
  try {
    return handle.func('int spindrel_start_with(const char *in_path, const char *out_path, int degrees, '
      + 'const char *options)');
  } catch (err) {
    return null;
  }
}

// FFmpeg's own log (codec banners, muxer notes) would land on the host's
// stderr: the library runs FFmpeg in this process. Its libavutil is found
// among the process's mapped files once the library is loaded.
function quietFFmpeg() {
  let maps;
  try {
    maps = fs.readFileSync('/proc/self/maps', 'utf8');
  } catch (err) {
    return;
  }
  const line = maps.split('\n').find((l) => l.includes('/libavutil.so'));
  if (!line) return;
  try {
    const avutil = koffi.load(line.slice(line.indexOf('/')));
    avutil.func('void av_log_set_level(int level)')(-8 /* AV_LOG_QUIET */);
  } catch (err) {
    // A log left on is no reason to refuse the library.
  }
}

function cPath(name, what) {
  if (typeof name !== 'string') throw new TypeError(`${what} must be a string`);
  // The library would read only up to the NUL and open another file than
  // the one named; Node's fs refuses such names the same way.
  if (name.includes('\0')) throw new TypeError(`${what} holds a null byte`);
  return name;
}

// The ids this process holds, so that they are freed at exit whatever path
// the program leaves by.
const held = new Set();
process.on('exit', () => {
  if (!lib) return;
  for (const id of held) lib.cancel(id);
  for (const id of held) lib.free(id);
  held.clear();
});

function freeSlot(id) {
  if (held.delete(id)) lib.free(id);
}

function version() {
  return load().version();
}

function libraryPath() {
  return load().path;
}

function canRotate() {
  return !version().includes('probe-only');
}

function probe(file) {
  const l = load();
  return JSON.parse(l.probe(cPath(file, 'path')));
}

function abortError(signal) {
  const err = new Error('The operation was aborted');
  err.name = 'AbortError';
  err.code = 'ABORT_ERR';
  if (signal && signal.reason !== undefined) err.cause = signal.reason;
  return err;
}

const sleep = (ms) => new Promise((resolve) => setTimeout(resolve, ms));

function running(id) {
  const state = lib.status(id);
  return state === JOB_OPENING || state === JOB_RUNNING;
}

// Cancels the jobs, waits (on the timer) until they have stopped writing,
// then frees their slots, deleting their partial outputs.
async function stopAll(ids) {
  for (const id of ids) lib.cancel(id);
  const deadline = Date.now() + STOP_WAIT_MS;
  while (ids.some(running) && Date.now() < deadline) await sleep(POLL_MS);
  for (const id of ids) freeSlot(id);
}

// The job options as the text of spindrel_start_with, or null when every
// one is left out (spindrel_start then runs the job, as without options).
// Their types are checked here, their values by the library, which says
// which it refuses before any slot is taken.
function optionsText({ codec, crf, sizeRatio, preset, lossless, inPlace }) {
  const options = {};
  const take = (key, name, value, type) => {
    if (value === undefined) return;
    if (typeof value !== type || (type === 'number' && !Number.isFinite(value))) {
      throw new TypeError(`${name} must be a ${type === 'number' ? 'finite number' : type}`);
    }
    options[key] = value;
  };
  take('codec', 'codec', codec, 'string');
  take('crf', 'crf', crf, 'number');
  take('size_ratio', 'sizeRatio', sizeRatio, 'number');
  take('preset', 'preset', preset, 'string');
  if (lossless !== undefined && typeof lossless !== 'boolean') throw new TypeError('lossless must be a boolean');
  if (lossless) options.mode = 'lossless';
  if (inPlace !== undefined && typeof inPlace !== 'boolean') throw new TypeError('inPlace must be a boolean');
  if (inPlace) options.in_place = true; // the one key that takes true
  return Object.keys(options).length > 0 ? JSON.stringify(options) : null;
}

// spindrel_start_with answers what spindrel_start does, or a code of its
// own for an options text it refuses: the same for every file.
function refusesOptions(code) {
  return code < 0 && ![START_BAD_ARGUMENT, START_BUSY, START_NO_THREAD, START_REFUSED].includes(code);
}

function cannotRotate(why) {
  return new SpindrelError(`${START_ERRORS[START_REFUSED]} (${lib.version()})${why}`,
    { code: START_REFUSED });
}

// The job's id, or null while both slots are held. A refusal names the
// input, as spindrel-rotate does ("d/a.mp4: ..."), but for the two that
// are no file's: the probe-only build, and options the library refuses.
function startJob(input, output, degrees, options) {
  if (options !== null && !lib.startWith) throw cannotRotate(', which takes no job options');
  const code = options === null ? lib.start(input, output, degrees) : lib.startWith(input, output, degrees, options);
  if (code >= 0) {
    held.add(code);
    return code;
  }
  if (code === START_REFUSED) throw cannotRotate('');
  if (code === START_BUSY) return null;
  if (refusesOptions(code)) {
    throw new SpindrelError(`${START_ERRORS[code] || 'the library refused the job options'}: ${options} (code ${code})`,
      { code });
  }
  throw new SpindrelError(`${input}: ${START_ERRORS[code] || 'the job was refused'} (code ${code})`, { code });
}

// A failed job's error, its input first, as spindrel-rotate says it
// ("d/a.mp4: create: Permission denied"); err.result.error holds the
// library's own text.
function failure(id, state, input) {
  const result = JSON.parse(lib.result(id));
  return new SpindrelError(`${input}: ${result.error || `the job ended in state ${state}`}`, { result });
}

function checkDegrees(degrees) {
  if (!Number.isInteger(degrees)) throw new TypeError('degrees must be an integer');
  return degrees;
}

// Runs fn(aborted) with an abort flag kept up to date by the signal.
async function withSignal(signal, fn) {
  if (signal && signal.aborted) throw abortError(signal);
  const flag = { aborted: false };
  const onAbort = () => { flag.aborted = true; };
  if (signal) signal.addEventListener('abort', onAbort, { once: true });
  try {
    return await fn(flag);
  } finally {
    if (signal) signal.removeEventListener('abort', onAbort);
  }
}

async function rotate(input, output, { degrees = 0, onProgress, signal, ...job } = {}) {
  load();
  input = cPath(input, 'input');
  output = cPath(output, 'output');
  checkDegrees(degrees);
  const options = optionsText(job);
  return withSignal(signal, async (flag) => {
    // Both slots held (by rotateMany, another call): wait for one.
    let id = null;
    while ((id = startJob(input, output, degrees, options)) === null) {
      if (flag.aborted) throw abortError(signal);
      await sleep(POLL_MS);
    }
    try {
      let last = null;
      let readAt = -Infinity;
      for (;;) {
        if (flag.aborted) {
          await stopAll([id]);
          throw abortError(signal);
        }
        const state = lib.status(id);
        const ended = state !== JOB_OPENING && state !== JOB_RUNNING;
        const now = Date.now();
        if (onProgress && (ended || now - readAt >= PROGRESS_EVERY_MS)) {
          readAt = now;
          const text = lib.progress(id);
          if (text !== last) {
            last = text;
            onProgress(JSON.parse(text));
          }
        }
        if (ended) {
          if (state !== JOB_DONE) throw failure(id, state, input);
          return JSON.parse(lib.result(id));
        }
        await sleep(POLL_MS);
      }
    } catch (err) {
      // A throwing onProgress: stop the job before the slot is let go.
      if (held.has(id) && running(id)) await stopAll([id]);
      throw err;
    } finally {
      freeSlot(id);
    }
  });
}

// The rule of spindrel-rotate's batch (output_name), the Python package's
// too: tests/cases/output_names.json holds its cases.
const KEPT_EXTENSIONS = ['.mp4', '.m4v', '.mov', '.mkv'];

// Where rotateMany writes input: outDir/BASENAME when the name ends in .mp4,
// .m4v, .mov or .mkv (any case of the ASCII letters), else BASENAME with its
// extension, if any, replaced by .mkv; null when input ends in a slash.
// outDir is kept as written, as spindrel-rotate -o DIR and os.path.join
// keep it (path.join would drop its ./ and doubled slashes).
function outputPath(input, outDir) {
  if (input.endsWith('/')) return null;
  let base = path.basename(input);
  if (!base) return null;
  const dot = base.lastIndexOf('.');
  const ext = dot > 0 ? base.slice(dot) : '';
  // The ASCII letters alone, as the tool's strcasecmp: toLowerCase would
  // also take the Kelvin sign of '.m\u212av' for k.
  const folded = ext.replace(/[A-Z]/g, (c) => c.toLowerCase());
  if (!KEPT_EXTENSIONS.includes(folded)) base = (dot > 0 ? base.slice(0, dot) : base) + '.mkv';
  return outDir + (outDir === '' || outDir.endsWith('/') ? '' : '/') + base;
}

async function rotateMany(inputs, outDir, { degrees = 0, onProgress, signal, ...job } = {}) {
  load();
  checkDegrees(degrees);
  // A batch writes into outDir; inPlace turns the one file rotate is given.
  if (job.inPlace !== undefined) throw new TypeError('inPlace is for rotate alone: rotateMany writes into outDir');
  const options = optionsText(job);
  inputs = Array.from(inputs, (input) => cPath(input, 'input'));
  // Said once, rather than as the same failure of every file.
  let st;
  try {
    st = fs.statSync(outDir);
  } catch (err) {
    throw new SpindrelError(`the output folder ${outDir} does not exist`);
  }
  if (!st.isDirectory()) throw new SpindrelError(`the output folder ${outDir} is not a folder`);

  return withSignal(signal, async (flag) => {
    const results = new Array(inputs.length).fill(null);
    const runningJobs = new Map(); // index -> job id
    const last = new Map(); // index -> the last progress text handed on
    let next = 0;
    let readAt = -Infinity;
    try {
      while (next < inputs.length || runningJobs.size > 0) {
        if (flag.aborted) throw abortError(signal);
        // Keep both slots busy.
        while (next < inputs.length && runningJobs.size < 2) {
          const out = outputPath(inputs[next], outDir);
          let id;
          try {
            // The tool's text, after the input as every file's error, when there is one.
            if (out === null) {
              const said = 'the input names no file';
              throw new SpindrelError(inputs[next] ? `${inputs[next]}: ${said}` : said);
            }
            id = startJob(inputs[next], out, degrees, options);
          } catch (err) {
            // Said once: every file would be refused the same way.
            if (err.code === START_REFUSED || refusesOptions(err.code)) throw err;
            results[next++] = err;
            continue;
          }
          if (id === null) break; // another caller's job holds a slot: wait for it
          runningJobs.set(next++, id);
        }
        const now = Date.now();
        const show = onProgress && now - readAt >= PROGRESS_EVERY_MS;
        if (show) readAt = now;
        for (const [index, id] of [...runningJobs]) {
          const state = lib.status(id);
          const ended = state !== JOB_OPENING && state !== JOB_RUNNING;
          if (onProgress && (show || ended)) {
            const text = lib.progress(id);
            if (text !== last.get(index)) {
              last.set(index, text);
              onProgress(index, JSON.parse(text));
            }
          }
          if (ended) {
            results[index] = state === JOB_DONE ? JSON.parse(lib.result(id)) : failure(id, state, inputs[index]);
            runningJobs.delete(index);
            freeSlot(id);
          }
        }
        if (next < inputs.length || runningJobs.size > 0) await sleep(POLL_MS);
      }
      return results;
    } catch (err) {
      // Cancel them all first, so that they stop together.
      await stopAll([...runningJobs.values()]);
      throw err;
    }
  });
}

module.exports = {
  SpindrelError,
  probe,
  rotate,
  rotateMany,
  outputPath,
  version,
  libraryPath,
  canRotate,
  JOB_OPENING,
  JOB_RUNNING,
  JOB_DONE,
  JOB_FAILED,
};
