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
//     preset=OFFSET:VALUE    register value at power-up (also what "restored at exit" compares with)
//     trace                  record every host register access (see "access" below)
//     unchecked              take marks without reading the host buffer (for benchmarks of `load`,
//                            and for tests of marks alone, which checked would be batch handovers)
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
// At close the card records the registers, and a violation for each of ccsr and the sixteen
// exchange-block control registers that does not hold its power-up value.
//
// Record: one line per event, "<event> key=value ...", numbers 0x-hexadecimal unless said otherwise.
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
//   access read|write offset=0xO value=0xV            (trace only, in program order)
//   violation KIND ...                                 (see below)
//   close
//   exit ccsr=0x autoloader=0x gs1=0x gs2=0x r3044=0x xb0=0x ... xb15=0x
// Violation kinds: request-argument, window-mapping, buffer-unmapped-while-attached,
//   window-unmapped-after-close, attached-at-close, mark-without-buffer, descriptor, frame,
//   nonzero-padding, duplicate-tile, tile-count, not-restored (register=0x value=0x expected=0x).
//
// Reassembled image of a tile: the payloads (992 bytes) of its frames in frame order, frames x 992
// bytes. It equals Application::tile_image(physical) extended with zero bytes to at least 0x4134
// bytes and then to a multiple of 992.
#pragma once
