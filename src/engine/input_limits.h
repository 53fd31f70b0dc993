/*
 * What an input may declare, checked before anything is decoded: pictures
 * up to 8192 pixels a side and 8192 x 4320 pixels in all (8K, UHD and DCI,
 * in either orientation); sound from 1 kHz to 768 kHz with at most 64
 * channels, and at most 8 where it is made AAC (what the AAC encoder
 * takes); at most 64 streams (a disc's remux with its many languages has
 * fewer). Beyond these a stream is a bomb rather than a clip: a
 * 16000 x 16000 picture takes a gigabyte for each frame in flight, and
 * 1 Hz sound resampled for AAC lasts for days.
 */
#ifndef SPINDREL_ENGINE_INPUT_LIMITS_H
#define SPINDREL_ENGINE_INPUT_LIMITS_H

#define LIMIT_SIDE 8192
#define LIMIT_PIXELS (8192 * 4320)
#define LIMIT_MIN_RATE 1000
#define LIMIT_MAX_RATE 768000
#define LIMIT_CHANNELS 64
#define LIMIT_AAC_CHANNELS 8
#define LIMIT_STREAMS 64

#endif /* SPINDREL_ENGINE_INPUT_LIMITS_H */
