/*
 * A thin voice-activity-detector API with libfvad's names and semantics, over the WebRTC VAD core.
 * C-callable. An instance starts at 8000 Hz in mode 0; frames are 10, 20 or 30 ms long.
 */
#ifndef QUILLMAR_VAD_FVAD_H_
#define QUILLMAR_VAD_FVAD_H_

#include <stddef.h>
#include <stdint.h>

#ifdef __cplusplus
extern "C" {
#endif

typedef struct Fvad Fvad;

/* A new detector (8000 Hz, mode 0), or NULL when memory is exhausted. */
Fvad* fvad_new(void);

/* Frees a detector; NULL is ignored. */
void fvad_free(Fvad* inst);

/* Back to the state of fvad_new (8000 Hz, mode 0, history cleared). */
void fvad_reset(Fvad* inst);

/* Mode 0 (least aggressive) to 3 (most aggressive). 0 on success, -1 for another mode. */
int fvad_set_mode(Fvad* inst, int mode);

/* 8000, 16000, 32000 or 48000 Hz. 0 on success, -1 for another rate. */
int fvad_set_sample_rate(Fvad* inst, int sample_rate);

/* Classifies one frame of 10, 20 or 30 ms at the set rate: 1 speech, 0 no speech, -1 for a frame
 * of another length (or a NULL frame). */
int fvad_process(Fvad* inst, const int16_t* frame, size_t length);

#ifdef __cplusplus
}
#endif

#endif /* QUILLMAR_VAD_FVAD_H_ */
