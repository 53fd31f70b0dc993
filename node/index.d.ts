// Type declarations of the spindrel Node binding.

/** A job's state: opening 1, running 2, done 3, failed 5. */
export type JobState = 1 | 2 | 3 | 5;

export const JOB_OPENING: 1;
export const JOB_RUNNING: 2;
export const JOB_DONE: 3;
export const JOB_FAILED: 5;

export interface ProbeStream {
  index: number;
  type: 'video' | 'audio' | 'other';
  codec: string;
  width: number;
  height: number;
  fps: number;
  bitrate: number;
}

/** What probe() gives: ok true with the file's description, or ok false with the library's error text. */
export type ProbeResult =
  | {
      ok: true;
      duration_ms: number;
      format: string;
      size_bytes: number;
      /** Clockwise display rotation of the first video stream, 0 to 359. */
      rotation: number;
      streams: ProbeStream[];
    }
  | { ok: false; error: string };

export interface Progress {
  state: JobState;
  percent: number;
  processed_ms: number;
  total_ms: number;
  frames: number;
}

/** The result of a done job. */
export interface RotateResult {
  state: JobState;
  ok: true;
  /** The absolute path the job resolved at start. */
  out_path: string;
  out_size_bytes: number;
  width: number;
  height: number;
  degrees: number;
  duration_ms: number;
  frames: number;
  elapsed_ms: number;
  /** What the job chose (the engine build): the output's video codec, null without video. */
  video_codec: string | null;
  /** The encoder's CRF, and the ceiling its rate factor keeps to under the cap; null for a copy. */
  crf: number | null;
  crf_max: number | null;
  /** The cap from the source's bitrate; null where there is none (a copy, a CRF of the host's). */
  maxrate_kbps: number | null;
  bufsize_kbps: number | null;
  /** The output's size over the input file's; null for an input that is not a regular file. */
  size_ratio: number | null;
}

/**
 * A job that could not start (code: spindrel_start's negative answer) or that failed (result: its result text,
 * error holding the library's error text). The message names the input first ("d/a.mp4: open: ..."), but for the
 * probe-only build's refusal (-6) and job options the library refuses (-7 to -9), which are no file's.
 */
export class SpindrelError extends Error {
  code?: number;
  result?: { state: JobState; ok: false; error: string };
}

/**
 * How the job re-encodes (the engine build's spindrel_start_with). Left out, it keeps the source's codec family near
 * its size. A value of the wrong type rejects with a TypeError; one the library refuses, with a SpindrelError of its
 * code (-9: out of range, or options that clash) before any job; the probe-only build refuses every option with -6.
 */
export interface JobOptions {
  /** The video encoder: keep (the source's family; the default), h264 or hevc. */
  codec?: 'keep' | 'h264' | 'hevc';
  /** The encoder's constant quality alone, a whole number from 0 to 51; excludes sizeRatio. */
  crf?: number;
  /** The output's video bitrate at most this times the source's, 0.05 to 4; excludes crf. */
  sizeRatio?: number;
  /** The x264/x265 preset (veryfast by default). */
  preset?: 'ultrafast' | 'superfast' | 'veryfast' | 'faster' | 'fast' | 'medium' | 'slow' | 'slower' | 'veryslow';
  /** Copies every stream and writes the turn as the display matrix (MP4 and MOV); takes no encoder option. */
  lossless?: boolean;
  /** With lossless, the turn written into the input itself (MP4 and MOV; output names the input): rotate alone. */
  inPlace?: boolean;
}

export interface RotateOptions extends JobOptions {
  /** A further clockwise turn after the clip is made upright; a multiple of 90 (default 0). */
  degrees?: number;
  /** Called with each new progress while the job moves (at most every 100 ms) and with the last one. */
  onProgress?: (progress: Progress) => void;
  /** Cancels the job and frees its slot, deleting the partial output; the promise rejects with an AbortError. */
  signal?: AbortSignal;
}

/** The job options go to every file's job; one the library refuses rejects the whole call. */
export interface RotateManyOptions extends Omit<JobOptions, 'inPlace'> {
  degrees?: number;
  /** Called with the input's index and each new progress of its job. */
  onProgress?: (index: number, progress: Progress) => void;
  /** Cancels every running job and frees its slot; the promise rejects with an AbortError. */
  signal?: AbortSignal;
}

/** Probes a media file (synchronously: it reads the file's header). */
export function probe(path: string): ProbeResult;

/** Turns input into output (.mp4, .m4v, .mov or .mkv, never overwritten) with one job in one of the library's two slots, waiting for a slot when both are held. */
export function rotate(input: string, output: string, options?: RotateOptions): Promise<RotateResult>;

/**
 * Turns every input into outDir (named by outputPath), keeping both slots busy.
 * Resolves to one entry per input, in order: the result of a done job, or the
 * SpindrelError of a file that failed (a failed file does not stop the rest).
 */
export function rotateMany(
  inputs: Iterable<string>,
  outDir: string,
  options?: RotateManyOptions,
): Promise<Array<RotateResult | SpindrelError>>;

/** Where rotateMany writes input: outDir/BASENAME for .mp4, .m4v, .mov and .mkv names, else with .mkv; null for a name ending in a slash. */
export function outputPath(input: string, outDir: string): string | null;

/** The loaded library's version text, which says which build it is. */
export function version(): string;

/** The path (or soname) of the library that was loaded. */
export function libraryPath(): string;

/** False for the probe-only build, which refuses every job. */
export function canRotate(): boolean;
