/* SPDX-License-Identifier: BSD-2-Clause-Patent */
/*
 * The VX5310 chip model (sim/vx5310) as the QEMU device sees it: a small C
 * interface over the C++ model, so that vx5310.c holds QEMU glue only. The
 * model is freestanding: video memory, the bus-master side of DMA and the
 * clock are handed to it.
 */
#ifndef VX5310_MODEL_H
#define VX5310_MODEL_H

#include <stdbool.h>
#include <stddef.h>
#include <stdint.h>

#ifdef __cplusplus
extern "C" {
#endif

typedef struct VxModel VxModel;

/* What the model asks of its host: DMA as a bus master (false: the
 * transfer failed, the chip records a DMA fault) and virtual time. */
typedef struct VxModelHost {
    void *opaque;
    bool (*dma_read)(void *opaque, uint64_t addr, void *buf, uint64_t len);
    bool (*dma_write)(void *opaque, uint64_t addr, const void *buf, uint64_t len);
    uint64_t (*now_ns)(void *opaque);
} VxModelHost;

enum {
    VX_MODEL_BOARD_64BIT = 0,
    VX_MODEL_BOARD_32BIT = 1,
    VX_MODEL_BOARD_EMBEDDED = 2,
};

enum {
    VX_MODEL_BAR_NONE = 0,
    VX_MODEL_BAR_VIDEO,
    VX_MODEL_BAR_REGISTERS,
    VX_MODEL_BAR_PCIE,
    VX_MODEL_BAR_VBE_CONTROL,
};

typedef struct VxModelBar {
    int kind;            /* VX_MODEL_BAR_* */
    bool is_64bit;
    bool prefetchable;
    uint64_t length;     /* decode length, a power of two */
} VxModelBar;

/* What display channel 0 scans out through HDMI port 0. */
typedef struct VxModelScanout {
    bool sending;        /* the channel scans out and port 0 sends */
    uint32_t width, height, pitch;
    uint64_t offset;     /* of the frame in video memory, inside it */
    const char *silence; /* why port 0 sends nothing, when it does not */
} VxModelScanout;

/* Board word ("64bit", "32bit", "embedded") to VX_MODEL_BOARD_*; -1: unknown. */
int vx_model_board_from_word(const char *word);
/* Video memory the board carries (the video BAR's length). */
uint64_t vx_model_video_bytes(int board);

/* A model at power-on; NULL when the arguments are not a board. */
VxModel *vx_model_new(int board, uint32_t regbar_mib, bool zoom, uint8_t *vram,
                      uint64_t vram_bytes, const VxModelHost *host);
void vx_model_free(VxModel *m);
/* Power-on state again (the faults in force stay). */
void vx_model_reset(VxModel *m);

/* Fault words of sim/board/FaultWords.h that a device has: the chip's
 * (phy-never, phy-from:K, phy-settle:NS, readback-never, dma-never,
 * draw-never, draw-busy:N, engine-slow:NS), gone and gone-after:N (N model
 * accesses from now on: configuration and register or PCIe block accesses).
 * "none" clears them. All or nothing: false leaves the faults as they were
 * and writes why into err. */
bool vx_model_set_faults(VxModel *m, const char *words, char *err, size_t err_size);
/* The words in force, "none" when none (NUL-terminated). */
void vx_model_format_faults(VxModel *m, char *buf, size_t size);
/* A gone device answers nothing: all ones on reads, writes dropped, no DMA. */
bool vx_model_gone(VxModel *m);
/* Accesses that reached the model (configuration and memory) since it was made. */
uint64_t vx_model_accesses(VxModel *m);

VxModelBar vx_model_bar(VxModel *m, unsigned index);

/* Configuration space as the model holds it (1, 2 or 4 bytes). */
uint32_t vx_model_config_read(VxModel *m, uint32_t offset, unsigned size);
/* A configuration cycle reaches the card: counted (gone-after), false once
 * the card is gone (then it answers all ones and drops writes). */
bool vx_model_config_cycle(VxModel *m);
/* The command register as the platform programmed it: memory decoding and
 * bus mastering of the model follow it. */
void vx_model_set_command(VxModel *m, uint16_t command);

/* An access through a register, PCIe block or VBE control BAR; false when
 * the model takes no such access (outside the BAR, a width it lacks). */
bool vx_model_mem_read(VxModel *m, unsigned bar, uint64_t offset, unsigned size, uint64_t *value);
bool vx_model_mem_write(VxModel *m, unsigned bar, uint64_t offset, unsigned size, uint64_t value);

/* Lets the engines finish what is due by now, then what channel 0 and HDMI
 * port 0 show. */
VxModelScanout vx_model_scanout(VxModel *m);

/* Counters a test looks at: DMA faults, DMA without bus mastering, accesses
 * while decoding was off, stray register accesses. */
typedef struct VxModelCounters {
    uint64_t dma_transfers, dma_faults, dma_without_bus_master, decode_refused, stray_accesses;
} VxModelCounters;
VxModelCounters vx_model_counters(VxModel *m);

#ifdef __cplusplus
}
#endif

#endif
