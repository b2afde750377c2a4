// The card stand-in: test equipment that takes the place of the VQU kernel driver and the card, so
// that `device-probe` and `load` run unchanged, in the shipped binary (LD_PRELOAD of libvqu_card.so,
// see with-card) and in unit-test executables (link the vqu_card_objects OBJECT library; a static
// archive would be dropped by the linker and the real open() would run).
//
// Environment, read at each open of the device path (so a test may change it between opens):
//   VQU_CARD_DEVICE  the device path the stand-in claims. It must not exist on disk and must not be
//                    /dev/vqu0: a run without the stand-in then fails safe. Unset: nothing is claimed.
//   VQU_CARD_RECORD  file the card appends its record to (created if missing; one that cannot be
//                    opened fails the open). Unset: no record.
//   VQU_CARD_IMAGES  directory where each reassembled tile image is written as tile-<physical>.bin.
//   VQU_CARD_FAULTS  comma-separated directives (numbers decimal or 0x-hexadecimal):
//     refuse=REQUEST:ERRNO   fail every request with that number with -1 and that errno (1..4095)
//     reset-answer=WORD      answer the ICU reset message (word 0 0x4078020e) with this word 0
//                            instead of 0x4078020f; words 1..4 and any other message: all zero
//     stuck-autoloader       never clear the autoloader busy bit
//     mark-stuck-after=N     take N mark handovers, then never clear a mark again (0: the first)
//     late=N:MS              take mark handover N (counted from 0) only MS milliseconds after it
//                            is raised; may be given for several handovers
//     busy-before-execute=V[:MS]  once the host has seen the last batch taken (the tile count of the
//                            bootloader's start), the card holds its own mark V (1..0xffff) in gs1,
//                            for MS milliseconds or for ever; it is raised from the trace on the
//                            host's thread (implies trace-writes), so the host's next look finds it
//     ack-high=H             take each mark by writing H << 16 (H at most 0xffff) to gs1
//     preset=OFFSET:VALUE    register value at power-up (a preset ccsr is also what "restored"
//                            compares with, unless the bootloader was started: then ccsr then)
//     trace                  record every host register access (see "access" below)
//     trace-writes           the same, recording only the writes (reads are still seen)
//     host-events            record the program's opens and signal-mask changes made before this
//                            open (up to the last 64 since the last such record), before "open"
//     unchecked              take marks without reading the host buffer or checking any state (for
//                            benchmarks of `load`, and for tests of marks alone)
//   A directive that does not parse makes the open fail with EINVAL and a message on stderr.
//
// Behaviour. Each open of the device path powers up a fresh card: registers zero except ccsr
// 0x2000 = 0x402, exchange-block control 0x5404 + 0x400*i = 0x2 (i 0..7) and 0x1b804 + 0x400*(i-8)
// = 0x20820a (i 8..15), then the presets. One descriptor may be open at a time (a second open:
// EBUSY), read-write only (else EACCES). The window (0x80000 bytes, offset 0, MAP_SHARED; anything
// else: EINVAL) lives in a memfd mapped with the real mmap. Requests are answered on the calling
// thread: unknown numbers fail with ENOTTY, detaching an index not attached with EINVAL, attaching
// an attached index with EBUSY. A card thread polls the window like hardware: on a write of 0x2068
// with bit 8 set it records the start and clears bit 8; on a nonzero mark in 0x302C it takes the
// handover (reading host buffer 0 in place), records it, and only then sets the low 16 bits to 0,
// so a host that sees the mark cleared finds the handover's lines in the record. A preset busy bit
// or mark is the card's own state, not a host request: it stays until the host writes that register.
// At each handover the card checks the state the loading protocol requires then (violation state):
//   batches, the end of a busy-before-execute, execute and the initial synchronisation: exchange
//   blocks 0..7 hold 0x2 and 8..15 hold 0x7fffffa, ccsr holds the saved value with bits 1 and 10
//   cleared, 0x3044 holds 0x800, buffer 0 is attached. The saved ccsr is its value when the
//   bootloader was started (0x206c zone 0x209cxxx), or at power-up.
//   each detach: blocks 0..7 hold 0x2, 8..15 hold 0x20820a, ccsr the saved value.
//   a mark after the initial synchronisation: as at a detach, 0x3044 = 0x800, nothing attached.
// At close the card records the registers, and a violation for each of ccsr and the sixteen
// exchange-block control registers that is not back at its operational value (ccsr: saved).
// The card thread is a pthread with a small stack; if it cannot be started the open fails with its
// errno and the record says "card-thread-failed errno=E". It allocates nothing once started.
//
// Record: one line per event, "<time> <event> key=value ...", <time> the monotonic clock (that of
// std::chrono::steady_clock) in decimal microseconds; numbers 0x-hexadecimal unless said otherwise.
// record_file.hpp reads it back.
//   host-open path=P flags=0xF                        (host-events; the time it happened)
//   host-sigmask how=block|unblock|setmask set=0xS    (host-events; signals 1..64 as bits 0..63)
//   open path=P flags=0xF                              (open flags as passed)
//   request NAME number=0xN ... result=0             (or result=-1 errno=E, errno decimal)
//     NAME and fields: attach-vqu arg=  set-vqu-id arg=  stop-monitoring arg=  start-monitoring arg=
//     accumulate-errors arg=  notify-reset arg=  set-secondary-vqu-id value=  (the u32 pointed at)
//     attach-host-buffer index= size= address=   detach-host-buffer index=
//     mailbox sent=W0,W1,W2,W3,W4 received=W0,...    unknown arg=
//   map length=0x80000 offset=0x0 prot=0x3 flags=0x1  (as passed)   unmap-window
//   autoloader zone=0xZ control=0xC                   (0x206c and 0x2068 at a start)
//   batch index=B tiles=T bytes=0xCURSOR               (decimal B, T; a handover of tile frames)
//   tile batch=B slot=S physical=P frames=F sha256=H  (decimal; H of the reassembled image)
//   execute                                            (handover of a buffer all 0xFF)
//   final-mark value=V                                 (the first mark after execute)
//   mark value=V                                       (any later mark, and every mark when unchecked)
//   stuck-mark value=V                                 (mark-stuck-after: this mark is never taken)
//   late value=V ms=MS                                 (late: the handover seen, taken MS ms later)
//   busy value=V   busy-end value=V                    (busy-before-execute raised, and cleared)
//   card-thread-failed errno=E   card-failure what=T   (the stand-in's own trouble)
//   access read|write offset=0xO value=0xV            (trace only, in program order)
//   violation KIND ...                                 (see below)
//   close
//   exit ccsr=0x autoloader=0x gs1=0x gs2=0x r3044=0x xb0=0x ... xb15=0x
// Violation kinds: request-argument, window-mapping, buffer-unmapped-while-attached,
//   window-unmapped-after-close, window-unmapped-while-attached, attached-at-close,
//   mark-without-buffer, mark-while-busy (value=0x busy=0x), descriptor, frame, nonzero-padding,
//   duplicate-tile, tile-count, state (at=batch-B|before-execute|execute|initial-sync|detach|
//   after-load, then register=0x value=0x expected=0x, or buffer=detached|attached),
//   not-restored (register=0x value=0x expected=0x).
//
// Reassembled image of a tile: the payloads (992 bytes) of its frames in frame order, frames x 992
// bytes. It equals Application::tile_image(physical) extended with zero bytes to at least 0x4134
// bytes and then to a multiple of 992.
#pragma once
