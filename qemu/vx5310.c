/* SPDX-License-Identifier: BSD-2-Clause-Patent */
/*
 * The VX5310 display controller as a PCI device.
 *
 *   -device vx5310[,board=64bit|32bit|embedded][,regbar=16|32][,zoom=on]
 *                 [,fault=WORDS][,romfile=FILE]
 *
 * The chip's behaviour is the project's chip model (sim/vx5310) behind the
 * C interface of vx5310-model.h; this file is the glue: configuration space
 * and BARs as the model lays them out, the registers behind MMIO, video
 * memory as RAM, DMA through the PCI DMA calls, time from the virtual clock,
 * and the scan-out of display channel 0 through HDMI port 0 as a console.
 *
 * The fault property may also be set on a running machine
 * (qom-set /machine/peripheral/ID fault gone): a card that leaves the bus
 * answers all ones to every read, configuration space included.
 */

#include "qemu/osdep.h"
#include "qemu/log.h"
#include "qemu/module.h"
#include "qemu/range.h"
#include "qemu/timer.h"
#include "qemu/units.h"
#include "hw/pci/pci.h"
#include "hw/qdev-properties.h"
#include "migration/vmstate.h"
#include "qapi/error.h"
#include "ui/console.h"
#include "qom/object.h"

#include "vx5310-model.h"

/* Connects the chip model to QEMU's PCI, memory, display and object layers. Realize creates the
   video RAM, builds the model on it, applies the requested faults and registers the BARs the model
   describes. From then on guest register and configuration accesses pass through the model, while
   video memory is plain RAM that the guest reaches directly. Since an access or a property change
   can take the card off the bus, those paths end by bringing the video BAR in line with the model.
   The console polls the model for its current frame and shows video RAM in place. */
#define TYPE_VX5310 "vx5310"
OBJECT_DECLARE_SIMPLE_TYPE(VX5310State, VX5310)

#define VX5310_BARS 6

typedef struct VX5310Bar {
    /* An MMIO callback receives a single opaque pointer, so device and BAR number travel together
       in this pair. */
    struct VX5310State *s;
    unsigned index;
} VX5310Bar;

/* QOM hands out the instance zeroed, so model and con are NULL and the flags false until realize
   sets them. */
struct VX5310State {
    PCIDevice parent_obj;

    char *board_word;
    uint32_t regbar_mib;
    bool zoom;
    char *fault_words;  /* asked for before realize */

    /* NULL before realize and again after exit; the property accessors and reset test it for that
       reason. */
    VxModel *model;
    QemuConsole *con;
    MemoryRegion vram_bar;  /* container: the RAM and, over it, a gone card */
    MemoryRegion vram;
    MemoryRegion vram_gone;
    MemoryRegion mmio[VX5310_BARS];
    /* The MMIO regions keep pointers to these entries, so they live in the device state and not on
       realize's stack. */
    VX5310Bar bar_ctx[VX5310_BARS];
    /* The state last applied to vram_gone, not the model's own answer. */
    bool gone_shown;
    VxModelScanout shown;
    /* False until the first update, which forces a surface to be made even if the first scan-out
       equals the zeroed one. */
    bool shown_valid;
};

/* Size 4 gives 0xFFFFFFFF; 8 is split off because a shift by the full 64 bits is undefined in C. */
static uint64_t vx5310_all_ones(unsigned size)
{
    return size >= 8 ? UINT64_MAX : (1ull << (8 * size)) - 1;
}

/* A card gone from the bus no longer answers video memory either. */
static void vx5310_follow_gone(VX5310State *s)
{
    bool gone = vx_model_gone(s->model);
    /* This runs after each register and configuration access, so the memory map is touched only on
       a change. It works in both directions: clearing the fault uncovers the RAM again. */
    if (gone != s->gone_shown) {
        s->gone_shown = gone;
        memory_region_set_enabled(&s->vram_gone, gone);
    }
}

static uint64_t vx5310_mmio_read(void *opaque, hwaddr addr, unsigned size)
{
    VX5310Bar *bar = opaque;
    uint64_t value = 0;

    /* False means the model takes no such access, which is logged as a guest error and read as
       ones. A card that is gone returns true with ones already in value, so it does not fill the
       log. */
    if (!vx_model_mem_read(bar->s->model, bar->index, addr, size, &value)) {
        qemu_log_mask(LOG_GUEST_ERROR, "vx5310: BAR %u read of %u bytes at 0x%" HWADDR_PRIx
                      " not taken\n", bar->index, size, addr);
        value = vx5310_all_ones(size);
    }
    /* Comes after the access because that access may have been the last one answered. */
    vx5310_follow_gone(bar->s);
    return value;
}

static void vx5310_mmio_write(void *opaque, hwaddr addr, uint64_t value, unsigned size)
{
    VX5310Bar *bar = opaque;

    /* A refused write is only logged and has no other effect here. */
    if (!vx_model_mem_write(bar->s->model, bar->index, addr, size, value)) {
        qemu_log_mask(LOG_GUEST_ERROR, "vx5310: BAR %u write of %u bytes at 0x%" HWADDR_PRIx
                      " not taken\n", bar->index, size, addr);
    }
    vx5310_follow_gone(bar->s);
}

/* The limits in valid and impl are the same, so QEMU neither splits nor widens accesses of 1 to 8
   bytes and the model judges the width the guest used. */
static const MemoryRegionOps vx5310_mmio_ops = {
    .read = vx5310_mmio_read,
    .write = vx5310_mmio_write,
    .endianness = DEVICE_LITTLE_ENDIAN,
    .valid = { .min_access_size = 1, .max_access_size = 8 },
    .impl = { .min_access_size = 1, .max_access_size = 8 },
};

static uint64_t vx5310_gone_read(void *opaque, hwaddr addr, unsigned size)
{
    return vx5310_all_ones(size);
}

/* Empty on purpose: writes to video memory of an absent card are dropped. */
static void vx5310_gone_write(void *opaque, hwaddr addr, uint64_t value, unsigned size)
{
}

static const MemoryRegionOps vx5310_gone_ops = {
    .read = vx5310_gone_read,
    .write = vx5310_gone_write,
    .endianness = DEVICE_LITTLE_ENDIAN,
    .valid = { .min_access_size = 1, .max_access_size = 8 },
    .impl = { .min_access_size = 1, .max_access_size = 8 },
};

static uint32_t vx5310_read_config(PCIDevice *d, uint32_t addr, int len)
{
    VX5310State *s = VX5310(d);
    uint32_t value;

    /* The model decides only whether the card answers. The data comes from QEMU's own
       configuration space, where the BARs and the command register are kept. */
    if (!vx_model_config_cycle(s->model)) {
        value = vx5310_all_ones(len);
    } else {
        value = pci_default_read_config(d, addr, len);
    }
    vx5310_follow_gone(s);
    return value;
}

static void vx5310_write_config(PCIDevice *d, uint32_t addr, uint32_t value, int len)
{
    VX5310State *s = VX5310(d);

    if (vx_model_config_cycle(s->model)) {
        pci_default_write_config(d, addr, value, len);
        /* Any overlap with the two command bytes counts: one byte at offset 5 does, two bytes at
           offset 6 do not. The whole word is read back after the default write, so the model gets
           both halves and only the bits QEMU let the guest change. */
        if (ranges_overlap(addr, len, PCI_COMMAND, 2)) {
            vx_model_set_command(s->model, pci_get_word(d->config + PCI_COMMAND));
        }
    }
    vx5310_follow_gone(s);
}

/* The opaque pointer is the PCI device put into VxModelHost by realize. Any result other than
   MEMTX_OK becomes false, which the chip sees as a failed transfer. */
static bool vx5310_dma_read(void *opaque, uint64_t addr, void *buf, uint64_t len)
{
    return pci_dma_read(PCI_DEVICE(opaque), addr, buf, len) == MEMTX_OK;
}

static bool vx5310_dma_write(void *opaque, uint64_t addr, const void *buf, uint64_t len)
{
    return pci_dma_write(PCI_DEVICE(opaque), addr, buf, len) == MEMTX_OK;
}

static uint64_t vx5310_now_ns(void *opaque)
{
    /* The virtual clock stands still while the machine is stopped, so the chip's delays do not run
       out during a pause. */
    return qemu_clock_get_ns(QEMU_CLOCK_VIRTUAL);
}

/* What HDMI port 0 sends; a placeholder saying why when it sends nothing. */
static void vx5310_update_display(void *opaque)
{
    VX5310State *s = opaque;
    VxModelScanout now = vx_model_scanout(s->model);
    /* A new surface is made only when something visible changed. The reason text is compared by
       address and only while nothing is sent; an equal text at another address would merely cost
       one more placeholder. */
    bool same = s->shown_valid && now.sending == s->shown.sending &&
                now.width == s->shown.width && now.height == s->shown.height &&
                now.pitch == s->shown.pitch && now.offset == s->shown.offset &&
                (now.sending || now.silence == s->shown.silence);

    vx5310_follow_gone(s);
    if (!same) {
        DisplaySurface *ds;
        if (now.sending) {
            /* The surface points straight into video RAM, with no copy. That depends on
               vx_model_scanout having checked that the frame lies inside it. */
            uint8_t *frame = memory_region_get_ram_ptr(&s->vram) + now.offset;
            ds = qemu_create_displaysurface_from(now.width, now.height, PIXMAN_x8r8g8b8,
                                                 now.pitch, frame);
        } else {
            g_autofree char *msg = g_strdup_printf("VX5310: HDMI port 0 sends nothing (%s)",
                                                   now.silence ? now.silence : "no signal");
            ds = qemu_create_placeholder_surface(640, 480, msg);
        }
        /* The console takes over the new surface and releases the one it replaces, so nothing is
           freed here. */
        dpy_gfx_replace_surface(s->con, ds);
        s->shown = now;
        s->shown_valid = true;
    }
    if (now.sending) {
        /* The engines write video memory behind the dirty log's back. */
        dpy_gfx_update_full(s->con);
    }
}

static const GraphicHwOps vx5310_gfx_ops = {
    .gfx_update = vx5310_update_display,
};

static void vx5310_realize(PCIDevice *dev, Error **errp)
{
    /* Lets *errp be read below even if the caller passed NULL, which the check after the RAM
       allocation needs. */
    ERRP_GUARD();
    VX5310State *s = VX5310(dev);
    Object *obj = OBJECT(dev);
    const char *board_word = s->board_word ? s->board_word : "64bit";
    int board = vx_model_board_from_word(board_word);
    VxModelHost host = {
        .opaque = dev,
        .dma_read = vx5310_dma_read,
        .dma_write = vx5310_dma_write,
        .now_ns = vx5310_now_ns,
    };
    uint64_t vram_bytes;
    char why[160];
    unsigned i;

    if (board < 0) {
        error_setg(errp, "vx5310: board must be 64bit, 32bit or embedded, not '%s'", board_word);
        return;
    }
    if (s->regbar_mib != 16 && s->regbar_mib != 32) {
        error_setg(errp, "vx5310: regbar must be 16 or 32 (MiB), not %" PRIu32, s->regbar_mib);
        return;
    }
    /* The RAM comes before the model, which is given a pointer to it and refuses any size but the
       one for this board. */
    vram_bytes = vx_model_video_bytes(board);
    memory_region_init_ram(&s->vram, obj, "vx5310.vram", vram_bytes, errp);
    if (*errp) {
        return;
    }
    s->model = vx_model_new(board, s->regbar_mib, s->zoom, memory_region_get_ram_ptr(&s->vram),
                            vram_bytes, &host);
    if (!s->model) {
        error_setg(errp, "vx5310: the chip model refused the board");
        return;
    }
    /* Words stored before realize are parsed only here, so a misspelt one makes realize fail. The
       model is then freed and its pointer cleared, so that the accessors do not use it. */
    if (s->fault_words && !vx_model_set_faults(s->model, s->fault_words, why, sizeof(why))) {
        error_setg(errp, "vx5310: fault: %s", why);
        vx_model_free(s->model);
        s->model = NULL;
        return;
    }

    /* The identity of the card, as its configuration space has it. */
    pci_set_long(dev->config + PCI_VENDOR_ID, vx_model_config_read(s->model, PCI_VENDOR_ID, 4));
    pci_set_long(dev->config + PCI_CLASS_REVISION,
                 vx_model_config_read(s->model, PCI_CLASS_REVISION, 4));
    pci_set_long(dev->config + PCI_SUBSYSTEM_VENDOR_ID,
                 vx_model_config_read(s->model, PCI_SUBSYSTEM_VENDOR_ID, 4));
    pci_config_set_interrupt_pin(dev->config,
                                 vx_model_config_read(s->model, PCI_INTERRUPT_PIN, 1));

    for (i = 0; i < VX5310_BARS; i++) {
        VxModelBar bar = vx_model_bar(s->model, i);
        uint8_t type = PCI_BASE_ADDRESS_SPACE_MEMORY;
        g_autofree char *name = g_strdup_printf("vx5310.bar%u", i);

        /* An index without a BAR is skipped, and its mmio and bar_ctx entries stay unused. */
        if (bar.kind == VX_MODEL_BAR_NONE) {
            continue;
        }
        if (bar.is_64bit) {
            type |= PCI_BASE_ADDRESS_MEM_TYPE_64;
        }
        if (bar.prefetchable) {
            type |= PCI_BASE_ADDRESS_MEM_PREFETCH;
        }
        if (bar.kind == VX_MODEL_BAR_VIDEO) {
            memory_region_init(&s->vram_bar, obj, name, bar.length);
            /* As RAM, the frame buffer is reached without a callback, so its accesses are neither
               counted nor able to run down gone-after. */
            memory_region_add_subregion(&s->vram_bar, 0, &s->vram);
            memory_region_init_io(&s->vram_gone, obj, &vx5310_gone_ops, s, "vx5310.vram-gone",
                                  bar.length);
            memory_region_set_enabled(&s->vram_gone, false);
            /* Priority 1 lies above the RAM at 0. While disabled the overlay lets accesses through
               to the RAM; once enabled it answers them with ones. */
            memory_region_add_subregion_overlap(&s->vram_bar, 0, &s->vram_gone, 1);
            pci_register_bar(dev, i, type, &s->vram_bar);
        } else {
            s->bar_ctx[i].s = s;
            s->bar_ctx[i].index = i;
            memory_region_init_io(&s->mmio[i], obj, &vx5310_mmio_ops, &s->bar_ctx[i], name,
                                  bar.length);
            pci_register_bar(dev, i, type, &s->mmio[i]);
        }
    }
    /* A card already gone at creation needs its overlay raised now, and that region exists only
       after the loop. */
    vx5310_follow_gone(s);
    s->con = graphic_console_init(DEVICE(dev), 0, &vx5310_gfx_ops, s);
}

static void vx5310_exit(PCIDevice *dev)
{
    VX5310State *s = VX5310(dev);

    /* The console goes first, because its update callback uses the model freed below. */
    if (s->con) {
        graphic_console_close(s->con);
    }
    vx_model_free(s->model);
    s->model = NULL;
}

/* The model's reset leaves gone and the countdown alone, so the overlay on the video BAR needs no
   update here. */
static void vx5310_reset(DeviceState *d)
{
    VX5310State *s = VX5310(d);

    if (s->model) {
        vx_model_reset(s->model);
    }
}

/* Without a model this returns the stored words as they were given, unparsed. Either way the
   caller receives a string of its own to free. */
static char *vx5310_get_fault(Object *obj, Error **errp)
{
    VX5310State *s = VX5310(obj);
    char words[256];

    if (!s->model) {
        return g_strdup(s->fault_words ? s->fault_words : "none");
    }
    vx_model_format_faults(s->model, words, sizeof(words));
    return g_strdup(words);
}

static void vx5310_set_fault(Object *obj, const char *value, Error **errp)
{
    VX5310State *s = VX5310(obj);
    char why[160];

    /* Before realize the words are only stored, the latest replacing earlier ones, and success
       here does not mean that they are valid. */
    if (!s->model) {
        g_free(s->fault_words);
        s->fault_words = g_strdup(value);
        return;
    }
    if (!vx_model_set_faults(s->model, value, why, sizeof(why))) {
        error_setg(errp, "vx5310: fault: %s", why);
        return;
    }
    /* Applied at once, so video memory disappears or returns without waiting for the next register
       access. */
    vx5310_follow_gone(s);
}

static void vx5310_get_accesses(Object *obj, Visitor *v, const char *name, void *opaque,
                                Error **errp)
{
    VX5310State *s = VX5310(obj);
    /* Reads as 0 while there is no model. */
    uint64_t accesses = s->model ? vx_model_accesses(s->model) : 0;

    visit_type_uint64(v, name, &accesses, errp);
}

/* Freed here and not in exit, because the words may be set on a device that is never realized. */
static void vx5310_finalize(Object *obj)
{
    VX5310State *s = VX5310(obj);

    g_free(s->fault_words);
}

/* Without a board option board_word stays NULL and realize falls back to 64bit. */
static Property vx5310_properties[] = {
    DEFINE_PROP_STRING("board", VX5310State, board_word),  /* default 64bit */
    DEFINE_PROP_UINT32("regbar", VX5310State, regbar_mib, 32),
    DEFINE_PROP_BOOL("zoom", VX5310State, zoom, false),
    DEFINE_PROP_END_OF_LIST(),
};

/* The chip's state lives inside the model and is not described here, so saving or migrating the
   machine has to be refused. */
static const VMStateDescription vx5310_vmstate = {
    .name = "vx5310",
    .unmigratable = 1,
};

static void vx5310_class_init(ObjectClass *klass, void *data)
{
    DeviceClass *dc = DEVICE_CLASS(klass);
    PCIDeviceClass *k = PCI_DEVICE_CLASS(klass);

    k->realize = vx5310_realize;
    k->exit = vx5310_exit;
    /* Both configuration hooks are replaced so that the model can count cycles and stop answering;
       they call QEMU's default handlers for the actual work. */
    k->config_read = vx5310_read_config;
    k->config_write = vx5310_write_config;
    k->class_id = PCI_CLASS_DISPLAY_VGA;
    dc->reset = vx5310_reset;
    dc->vmsd = &vx5310_vmstate;
    dc->desc = "VX5310 display controller (the project's chip model)";
    device_class_set_props(dc, vx5310_properties);
    /* An object property and not an entry in vx5310_properties, since qdev properties cannot be
       changed once the device is realized and this one must be. */
    object_class_property_add_str(klass, "fault", vx5310_get_fault, vx5310_set_fault);
    object_class_property_set_description(klass, "fault",
        "fault words of the card: none, gone, gone-after:N, phy-never, phy-from:K, "
        "phy-settle:NS, readback-never, dma-never, draw-never, draw-busy:N, engine-slow:NS");
    /* No setter is given, which makes the count read-only. */
    object_class_property_add(klass, "accesses", "uint64", vx5310_get_accesses, NULL, NULL,
                              NULL);
    set_bit(DEVICE_CATEGORY_DISPLAY, dc->categories);
}

static const TypeInfo vx5310_info = {
    .name = TYPE_VX5310,
    .parent = TYPE_PCI_DEVICE,
    .instance_size = sizeof(VX5310State),
    .instance_finalize = vx5310_finalize,
    .class_init = vx5310_class_init,
    .interfaces = (InterfaceInfo[]) {
        { INTERFACE_CONVENTIONAL_PCI_DEVICE },
        { },
    },
};

static void vx5310_register_types(void)
{
    type_register_static(&vx5310_info);
}

/* Runs the registration at QEMU startup, before a -device option can ask for the type by name. */
type_init(vx5310_register_types)
