'use strict';
// The Node binding against the library SPINDREL_LIBRARY names (or the one
// it finds), on clips the ffmpeg command line makes here.

const test = require('node:test');
const assert = require('node:assert/strict');
const { execFileSync, spawnSync } = require('node:child_process');
const fs = require('node:fs');
const os = require('node:os');
const path = require('node:path');

const spindrel = require('..');

const ENGINE = spindrel.canRotate();
const scratch = fs.mkdtempSync(path.join(process.env.SPINDREL_NODE_SCRATCH || os.tmpdir(), 'spindrel-node-'));
process.on('exit', () => fs.rmSync(scratch, { recursive: true, force: true }));

function ffmpeg(...args) {
  execFileSync('ffmpeg', ['-nostdin', '-v', 'error', '-y', ...args], { stdio: ['ignore', 'inherit', 'inherit'] });
}

function makeClip(name, seconds, size) {
  const out = path.join(scratch, name);
  ffmpeg('-f', 'lavfi', '-i', `testsrc2=size=${size}:rate=30:duration=${seconds}`,
    '-f', 'lavfi', '-i', `sine=frequency=440:duration=${seconds}`,
    '-c:v', 'libx264', '-preset', 'ultrafast', '-pix_fmt', 'yuv420p', '-c:a', 'aac', '-shortest', out);
  return out;
}

// A clip a phone held on its side would record: landscape pixels shown a
// quarter turn (270 degrees clockwise, as the probe reads the matrix). Up to
// FFmpeg 5.1 the muxer turns the rotate tag into the matrix; from 6.0 only
// -display_rotation on the input writes it (the same number giving the same
// matrix).
function makeTurned(name, from) {
  const out = path.join(scratch, name);
  const help = spawnSync('ffmpeg', ['-hide_banner', '-h', 'long'], { encoding: 'utf8' }).stdout || '';
  if (help.includes('-display_rotation')) ffmpeg('-display_rotation:v:0', '90', '-i', from, '-c', 'copy', out);
  else ffmpeg('-i', from, '-c', 'copy', '-metadata:s:v:0', 'rotate=90', out);
  return out;
}

function folder(name) {
  const dir = path.join(scratch, name);
  fs.mkdirSync(dir);
  return dir;
}

const short = makeClip('short.mp4', 2, '320x240');
const turned = makeTurned('turned.mp4', short);
// Long enough that a job is still running when a test stops it.
const long = makeClip('long.mp4', 20, '1280x720');
// A recording that did not finish: the MP4 index (at the end) is missing.
const cut = path.join(scratch, 'cut.mp4');
fs.writeFileSync(cut, fs.readFileSync(short).subarray(0, Math.floor(fs.statSync(short).size / 2)));

test('the library it loaded is named, and says which build it is', () => {
  if (process.env.SPINDREL_LIBRARY) assert.equal(spindrel.libraryPath(), process.env.SPINDREL_LIBRARY);
  assert.match(spindrel.version(), /^1\.\d+\.\d+ \((probe-only )?POSIX, libavformat \d+\.\d+\.\d+\)$/);
});

test('probe gives the parsed description with the display rotation', () => {
  const info = spindrel.probe(turned);
  assert.equal(info.ok, true);
  assert.equal(info.rotation, 270);
  assert.equal(info.size_bytes, fs.statSync(turned).size);
  const video = info.streams.find((s) => s.type === 'video');
  assert.equal(video.codec, 'h264');
  assert.deepEqual([video.width, video.height], [320, 240]);
  assert.ok(info.streams.some((s) => s.type === 'audio'));
});

test('probe of a file cut short gives the library error text', () => {
  const info = spindrel.probe(cut);
  assert.equal(info.ok, false);
  assert.match(info.error, /^open: /);
});

test('the probe-only build says it cannot rotate', { skip: ENGINE && 'the engine build rotates' }, async () => {
  const dir = folder('refused');
  const out = path.join(dir, 'never.mp4');
  await assert.rejects(spindrel.rotate(short, out), { name: 'SpindrelError', code: -6,
    message: /^this build cannot rotate/ });
  await assert.rejects(spindrel.rotateMany([short], dir), { code: -6 });
  // It has no spindrel_start_with: options are refused, not left out.
  for (const options of [{ crf: 20 }, { lossless: true }]) {
    const noOptions = { name: 'SpindrelError', code: -6, message: /^this build cannot rotate.*takes no job options$/ };
    await assert.rejects(spindrel.rotate(short, out, options), noOptions);
    await assert.rejects(spindrel.rotateMany([short, turned], dir, options), noOptions);
  }
  assert.deepEqual(fs.readdirSync(dir), []);
});

test('rotate turns a clip upright and reports its progress', { skip: !ENGINE && 'the probe-only build' }, async () => {
  const out = path.join(folder('upright'), 'upright.mp4');
  const seen = [];
  const res = await spindrel.rotate(turned, out, { onProgress: (p) => seen.push(p) });
  assert.equal(res.ok, true);
  assert.equal(res.out_path, out);
  assert.deepEqual([res.width, res.height], [240, 320]);
  assert.equal(res.out_size_bytes, fs.statSync(out).size);
  assert.ok(seen.length >= 1);
  const lastSeen = seen[seen.length - 1];
  assert.equal(lastSeen.state, spindrel.JOB_DONE);
  assert.equal(lastSeen.percent, 100);
  for (let i = 1; i < seen.length; i++) assert.ok(seen[i].processed_ms >= seen[i - 1].processed_ms);
  const info = spindrel.probe(out);
  assert.equal(info.rotation, 0);
  assert.deepEqual([info.streams[0].width, info.streams[0].height], [240, 320]);
});

test('job options reach the encoder, in rotate and rotateMany', { skip: !ENGINE && 'the probe-only build' },
  async () => {
    const source = spindrel.probe(short).streams.find((s) => s.type === 'video');
    // Each: the options, what the result says the job chose, what the
    // output's first stream is.
    const cases = [
      [{ codec: 'hevc', crf: 30, preset: 'ultrafast' },
        { video_codec: 'hevc', crf: 30, crf_max: null, maxrate_kbps: null, width: 240, height: 320 },
        { codec: 'hevc', rotation: 0 }],
      // A copy: the stored pictures as they were, the turn in the matrix.
      [{ lossless: true }, { video_codec: 'h264', crf: null, maxrate_kbps: null, width: 320, height: 240 },
        { codec: 'h264', rotation: 90 }],
      // The cap at half the source's rate, no rate-factor ceiling.
      [{ sizeRatio: 0.5 }, { video_codec: 'h264', crf: 18, crf_max: null, width: 240, height: 320 },
        { codec: 'h264', rotation: 0 }],
    ];
    for (const [options, chose, stream] of cases) {
      const name = JSON.stringify(options);
      const dir = folder(`options-${Object.keys(options).join('-')}`);
      const one = await spindrel.rotate(short, path.join(dir, 'one.mp4'), { degrees: 90, ...options });
      const [many] = await spindrel.rotateMany([short], dir, { degrees: 90, ...options });
      for (const res of [one, many]) {
        for (const [key, want] of Object.entries(chose)) assert.equal(res[key], want, `${name}: ${key}`);
        if (options.sizeRatio) assert.ok(res.maxrate_kbps > 0 && res.maxrate_kbps <= source.bitrate / 2000, name);
        const info = spindrel.probe(res.out_path);
        assert.deepEqual([info.streams[0].codec, info.rotation], [stream.codec, stream.rotation], name);
      }
    }
  });

test('inPlace turns the file itself, and only in rotate', { skip: !ENGINE && 'the probe-only build' }, async () => {
  const dir = folder('in-place');
  const file = path.join(dir, 'clip.mp4');
  fs.copyFileSync(short, file);
  const before = fs.readFileSync(file);
  const res = await spindrel.rotate(file, file, { degrees: 90, lossless: true, inPlace: true });
  const after = fs.readFileSync(file);
  assert.equal(after.length, before.length);
  let changed = 0;
  for (let i = 0; i < after.length; i++) if (after[i] !== before[i]) changed++;
  assert.ok(changed > 0 && changed <= 36, `${changed} bytes changed`);
  assert.equal(res.edited.in_place, true);
  assert.equal(spindrel.probe(file).rotation, (spindrel.probe(short).rotation + 90) % 360);
  await assert.rejects(spindrel.rotateMany([file], dir, { lossless: true, inPlace: true }), TypeError);
  await assert.rejects(spindrel.rotate(file, file, { inPlace: 'yes' }), TypeError);
});

test('job options of the wrong type reject with a TypeError, values the library refuses once with its code',
  { skip: !ENGINE && 'the probe-only build' }, async () => {
    const dir = folder('bad-options');
    const out = path.join(dir, 'never.mp4');
    const wrongTypes = [{ crf: '20' }, { crf: NaN }, { sizeRatio: Infinity }, { codec: 5 }, { preset: null },
      { lossless: 'yes' }];
    for (const options of wrongTypes) {
      await assert.rejects(spindrel.rotate(short, out, options), TypeError, JSON.stringify(options));
      await assert.rejects(spindrel.rotateMany([short], dir, options), TypeError, JSON.stringify(options));
    }
    // The library's own refusals (-9: a value out of range, or options that
    // clash), with the options text it was given.
    const refused = [
      [{ crf: 99 }, '{"crf":99}'], [{ crf: 2.5 }, '{"crf":2.5}'], [{ codec: 'vp9' }, '{"codec":"vp9"}'],
      [{ preset: 'quick' }, '{"preset":"quick"}'], [{ sizeRatio: 9 }, '{"size_ratio":9}'],
      [{ crf: 20, sizeRatio: 1 }, '{"crf":20,"size_ratio":1}'],
      [{ lossless: true, crf: 20 }, '{"crf":20,"mode":"lossless"}'],
    ];
    for (const [options, text] of refused) {
      const refusal = (err) => err instanceof spindrel.SpindrelError && err.code === -9 &&
        err.message.endsWith(`: ${text} (code -9)`);
      await assert.rejects(spindrel.rotate(short, out, options), refusal, text);
      // Not each file's error: the whole batch is refused.
      await assert.rejects(spindrel.rotateMany([short, turned], dir, options), refusal, text);
    }
    assert.deepEqual(fs.readdirSync(dir), []);
    // lossless false is no option at all.
    const res = await spindrel.rotate(short, out, { lossless: false, degrees: 90 });
    assert.deepEqual([res.width, res.height, res.crf], [240, 320, 18]);
  });

test('aborting a running job rejects and leaves nothing in the folder', { skip: !ENGINE && 'the probe-only build' },
  async () => {
    const dir = folder('aborted');
    const controller = new AbortController();
    let frames = 0;
    const job = spindrel.rotate(long, path.join(dir, 'long.mp4'), {
      degrees: 90,
      signal: controller.signal,
      onProgress: (p) => {
        frames = p.frames;
        if (p.frames > 0) controller.abort();
      },
    });
    await assert.rejects(job, { name: 'AbortError' });
    assert.ok(frames > 0);
    assert.deepEqual(fs.readdirSync(dir), []);
    // Both slots are free again.
    const results = await spindrel.rotateMany([short, turned], folder('after-abort'));
    assert.ok(results.every((r) => r.ok === true), JSON.stringify(results));
  });

test('aborting rotateMany stops both running jobs and leaves nothing', { skip: !ENGINE && 'the probe-only build' },
  async () => {
    const dir = folder('aborted-many');
    const second = path.join(scratch, 'long2.mov');
    fs.copyFileSync(long, second);
    const controller = new AbortController();
    const moving = new Set();
    const job = spindrel.rotateMany([long, second, short], dir, {
      degrees: 90,
      signal: controller.signal,
      onProgress: (index, p) => {
        if (p.frames > 0) moving.add(index);
        if (moving.size === 2) controller.abort();
      },
    });
    await assert.rejects(job, { name: 'AbortError' });
    assert.deepEqual([...moving].sort(), [0, 1]);
    assert.deepEqual(fs.readdirSync(dir), []);
  });

test('an onProgress that throws stops the job, which leaves nothing', { skip: !ENGINE && 'the probe-only build' },
  async () => {
    const dir = folder('thrown');
    const job = spindrel.rotate(long, path.join(dir, 'long.mp4'), {
      degrees: 90,
      onProgress: (p) => { if (p.frames > 0) throw new Error('the host gave up'); },
    });
    await assert.rejects(job, { message: 'the host gave up' });
    assert.deepEqual(fs.readdirSync(dir), []);
  });

test('a signal aborted before the call starts no job', { skip: !ENGINE && 'the probe-only build' }, async () => {
  const dir = folder('aborted-before');
  await assert.rejects(spindrel.rotate(short, path.join(dir, 'x.mp4'), { signal: AbortSignal.abort() }),
    { name: 'AbortError' });
  assert.deepEqual(fs.readdirSync(dir), []);
});

test('two jobs run at once, and a third waits for a slot', { skip: !ENGINE && 'the probe-only build' }, async () => {
  const dir = folder('many');
  const inputs = [turned, short, turned.replace(/\.mp4$/, '.mov')];
  fs.copyFileSync(turned, inputs[2]);
  const ended = new Set();
  let most = 0;
  const states = new Map();
  const results = await spindrel.rotateMany(inputs, dir, {
    onProgress: (index, p) => {
      states.set(index, p.state);
      if (p.state === spindrel.JOB_DONE || p.state === spindrel.JOB_FAILED) ended.add(index);
      most = Math.max(most, [...states].filter(([i, s]) => !ended.has(i) && s < spindrel.JOB_DONE).length);
    },
  });
  assert.equal(most, 2);
  assert.deepEqual(results.map((r) => r.out_path), [path.join(dir, 'turned.mp4'), path.join(dir, 'short.mp4'),
    path.join(dir, 'turned.mov')]);
  assert.deepEqual(results.map((r) => [r.width, r.height]), [[240, 320], [320, 240], [240, 320]]);

  // Three rotate calls at once: the library has two slots, the third call
  // waits for one.
  const dir2 = folder('three');
  const three = await Promise.all([0, 1, 2].map((i) => spindrel.rotate(short, path.join(dir2, `${i}.mp4`),
    { degrees: 180 })));
  assert.ok(three.every((r) => r.ok === true && r.degrees === 180));
});

test('a file that cannot be read rejects with its input and the library error text',
  { skip: !ENGINE && 'the probe-only build' }, async () => {
    const dir = folder('bad');
    let caught;
    await spindrel.rotate(cut, path.join(dir, 'cut.mp4')).catch((err) => { caught = err; });
    assert.ok(caught instanceof spindrel.SpindrelError);
    // Named by its input first, as spindrel-rotate names it.
    assert.match(caught.result.error, /^open: /);
    assert.equal(caught.message, `${cut}: ${caught.result.error}`);
    assert.deepEqual(fs.readdirSync(dir), []);
    // rotateMany hands the same error back in its place, the others done.
    const results = await spindrel.rotateMany([short, cut], folder('bad-many'));
    assert.equal(results[0].ok, true);
    assert.ok(results[1] instanceof spindrel.SpindrelError);
    assert.equal(results[1].message, caught.message);
  });

test('a job the library refuses to start names its input', { skip: !ENGINE && 'the probe-only build' }, async () => {
  const dir = folder('refused-start');
  const inputs = [short, turned];
  const namesInput = (input) => (err) => err instanceof spindrel.SpindrelError && err.code === -1 &&
    err.message.startsWith(`${input}: `) && err.message.endsWith(' (code -1)');
  await assert.rejects(spindrel.rotate(short, path.join(dir, 'x.mp4'), { degrees: 45 }), namesInput(short));
  const results = await spindrel.rotateMany(inputs, dir, { degrees: 45 });
  inputs.forEach((input, i) => assert.ok(namesInput(input)(results[i]), String(results[i])));
  assert.deepEqual(fs.readdirSync(dir), []);
});

test('the event loop keeps ticking while a job runs', { skip: !ENGINE && 'the probe-only build' }, async () => {
  let ticks = 0;
  let ticksWhileRunning = 0;
  let running = false;
  const timer = setInterval(() => {
    ticks++;
    if (running) ticksWhileRunning++;
  }, 1);
  try {
    await spindrel.rotate(long, path.join(folder('ticking'), 'long.mp4'), {
      degrees: 90,
      onProgress: (p) => { running = p.state === spindrel.JOB_RUNNING; },
    });
  } finally {
    clearInterval(timer);
  }
  assert.ok(ticks > 0);
  assert.ok(ticksWhileRunning > 0);
});

test('a process that exits mid-job leaves nothing behind', { skip: !ENGINE && 'the probe-only build' }, () => {
  const dir = folder('exit');
  const script = `
    const spindrel = require(${JSON.stringify(path.join(__dirname, '..'))});
    spindrel.rotate(${JSON.stringify(long)}, ${JSON.stringify(path.join(dir, 'long.mp4'))}, {
      degrees: 90,
      onProgress: (p) => { if (p.frames > 0) { console.log('running'); process.exit(0); } },
    });`;
  const child = spawnSync(process.execPath, ['-e', script], { encoding: 'utf8', timeout: 300000 });
  assert.equal(child.status, 0, child.stderr);
  assert.equal(child.stdout.trim(), 'running');
  assert.deepEqual(fs.readdirSync(dir), []);
});

test('a library that cannot be loaded is named in the error', () => {
  const child = spawnSync(process.execPath, ['-e', `require(${JSON.stringify(path.join(__dirname, '..'))}).version()`],
    { encoding: 'utf8', env: { ...process.env, SPINDREL_LIBRARY: path.join(scratch, 'nowhere', 'libspindrel.so') } });
  assert.notEqual(child.status, 0);
  assert.match(child.stderr, /spindrel library not found; tried: .*nowhere\/libspindrel\.so/);
});

test('FFmpeg stays silent on the host stderr', { skip: !ENGINE && 'the probe-only build' }, () => {
  const dir = folder('silent');
  const script = `
    require(${JSON.stringify(path.join(__dirname, '..'))})
      .rotate(${JSON.stringify(turned)}, ${JSON.stringify(path.join(dir, 'turned.mp4'))})
      .then((res) => console.log(res.ok));`;
  const child = spawnSync(process.execPath, ['-e', script], { encoding: 'utf8', timeout: 300000 });
  assert.equal(child.status, 0, child.stderr);
  assert.equal(child.stdout.trim(), 'true');
  assert.equal(child.stderr, '');
});

// The naming rule and the rules for an output already there, which
// spindrel-rotate and the Python package are checked against too. A Node
// string names no bytes that are not UTF-8, and there is no -f, -n or -y
// here: those cases are marked for the others alone.
const sharedCases = JSON.parse(fs.readFileSync(path.join(__dirname, '..', '..', 'tests', 'cases', 'output_names.json'),
  'utf8'));
const forNode = (section) => sharedCases[section].filter((c) => (c.only || ['node']).includes('node'));
// What an output left as it was holds.
const THERE = 'an output already there\n';

test('outputPath names each input as the shared table says', () => {
  for (const c of forNode('names')) {
    assert.equal(spindrel.outputPath(c.input, c.out_dir), c.output === undefined ? null : c.output,
      `${c.rule}: ${JSON.stringify(c.input)}`);
  }
});

test('rotateMany fails an input that names no file with the tool\'s text', async () => {
  const out = folder('names-no-file');
  for (const c of forNode('names').filter((n) => n.refused)) {
    const [got] = await spindrel.rotateMany([c.input], out);
    assert.ok(got instanceof spindrel.SpindrelError, c.rule);
    assert.equal(got.message, c.input ? `${c.input}: ${c.refused}` : c.refused, c.rule);
  }
});

test('rotateMany fails on an output already there as the shared table says',
  { skip: !ENGINE && 'the probe-only build' }, async () => {
    let n = 0;
    for (const c of forNode('existing')) {
      assert.equal(c.mode, 'neither', c.rule); // no -n or -y here
      const root = folder(`existing-${n++}`);
      const inputs = c.inputs.map((name) => path.join(root, 'in', name));
      for (const input of inputs) {
        fs.mkdirSync(path.dirname(input), { recursive: true });
        fs.copyFileSync(short, input);
      }
      const out = path.join(root, 'out');
      fs.mkdirSync(out);
      for (const name of c.there) fs.writeFileSync(path.join(out, name), THERE);
      const got = await spindrel.rotateMany(inputs, out);
      let ends = got.map((res, i) => {
        if (!(res instanceof spindrel.SpindrelError)) return res.ok ? 'done' : JSON.stringify(res);
        assert.equal(res.message, `${inputs[i]}: ${res.result.error}`, c.rule);
        return res.result.error;
      });
      let want = c.ends;
      if (c.in_any_order) [ends, want] = [[...ends].sort(), [...want].sort()];
      assert.deepEqual(ends, want, c.rule);
      assert.deepEqual(fs.readdirSync(out).sort(), Object.keys(c.after).sort(), c.rule);
      for (const [name, holds] of Object.entries(c.after)) {
        const file = path.join(out, name);
        assert.equal(fs.readFileSync(file, 'utf8') === THERE, holds === 'as it was', `${c.rule}: ${name}`);
        if (holds === 'a clip') assert.equal(spindrel.probe(file).rotation, 0, c.rule);
      }
    }
  });

// Where the package looks for the library, against
// tests/cases/library_search.json, which the Python package is checked
// against too: a copy of index.js in each case's tree, beside a koffi that
// refuses every name, so that all it tries is seen.
test('the library is looked for where and in the order the shared table says', () => {
  const { cases } = JSON.parse(fs.readFileSync(path.join(__dirname, '..', '..', 'tests', 'cases',
    'library_search.json'), 'utf8'));
  const saved = process.env.SPINDREL_LIBRARY;
  try {
    cases.forEach((c, n) => {
      const root = folder(`search-${n}`);
      const place = (rel) => {
        rel = rel.replace('{binding}', 'node');
        return rel.includes('/') ? path.join(root, rel) : rel;
      };
      const stub = path.join(root, 'node', 'node_modules', 'koffi');
      fs.mkdirSync(stub, { recursive: true });
      fs.writeFileSync(path.join(stub, 'index.js'), 'exports.tried = [];\n'
        + 'exports.load = (name) => { exports.tried.push(name); throw new Error(`refused: ${name}`); };\n');
      fs.copyFileSync(path.join(__dirname, '..', 'index.js'), path.join(root, 'node', 'index.js'));
      for (const rel of c.files) {
        fs.mkdirSync(path.dirname(place(rel)), { recursive: true });
        fs.writeFileSync(place(rel), '');
      }
      if (c.environment === undefined) delete process.env.SPINDREL_LIBRARY;
      else process.env.SPINDREL_LIBRARY = c.environment && place(c.environment);
      const copy = require(path.join(root, 'node', 'index.js'));
      assert.throws(() => copy.version(), { name: 'SpindrelError' }, c.rule);
      assert.deepEqual(require(stub).tried, c.tried.map(place), c.rule);
    });
  } finally {
    if (saved === undefined) delete process.env.SPINDREL_LIBRARY;
    else process.env.SPINDREL_LIBRARY = saved;
  }
});
