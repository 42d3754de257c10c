/*
 * The 55 exports of gpcard.dll and their ordinals, as applications link to
 * them: X(name, ordinal) for each, in ordinal order.
 */
#ifndef GPCARD_EXPORT_TABLE_H
#define GPCARD_EXPORT_TABLE_H

/* Must equal the number of rows below. As the ordinals run from 1 without a gap, it is also the
   last ordinal. */
#define GPCARD_EXPORT_COUNT 55

/* The rows are joined without separators, so X has to supply its own comma or semicolon: an X that
   expands to {#name, ordinal}, turns the first row into {"GetMyCardResource", 1},. A function's
   ordinal is the number written in its row, not its position, so moving a row changes nothing for
   programs that import by ordinal, while renumbering one breaks them. */
#define GPCARD_EXPORTS(X) \
    X(GetMyCardResource, 1) \
    X(InPort, 2) \
    X(OutPort, 3) \
    X(gp_cardinfo, 4) \
    X(gp_cli, 5) \
    X(gp_clr, 6) \
    X(gp_count, 7) \
    X(gp_delay, 8) \
    X(gp_delm, 9) \
    X(gp_init, 10) \
    X(gp_lcl, 11) \
    X(gp_llo, 12) \
    X(gp_myadr, 13) \
    X(gp_rds1, 14) \
    X(gp_rds, 15) \
    X(gp_red1, 16) \
    X(gp_red2, 17) \
    X(gp_red, 18) \
    X(gp_redrst, 19) \
    X(gp_ren, 20) \
    X(gp_setdelay, 21) \
    X(gp_srq, 22) \
    X(gp_strtodbl, 23) \
    X(gp_strtoflt, 24) \
    X(gp_tfrend, 25) \
    X(gp_tfrin, 26) \
    X(gp_tfrinit, 27) \
    X(gp_tfrins, 28) \
    X(gp_tfrout, 29) \
    X(gp_tfrout_unt, 30) \
    X(gp_tmout, 31) \
    X(gp_trg, 32) \
    X(gp_wait, 33) \
    X(gp_wrt, 34) \
    X(gp_wsrq, 35) \
    X(gp_wsrqb, 36) \
    X(gp_wtb, 37) \
    X(wInPort, 38) \
    X(wOutPort, 39) \
    X(wgp_clr, 40) \
    X(wgp_lcl, 41) \
    X(wgp_rds1, 42) \
    X(wgp_rds, 43) \
    X(wgp_red2, 44) \
    X(wgp_red, 45) \
    X(wgp_tfrend, 46) \
    X(wgp_tfrin, 47) \
    X(wgp_tfrinit, 48) \
    X(wgp_tfrins, 49) \
    X(wgp_tfrout, 50) \
    X(wgp_tfrout_unt, 51) \
    X(wgp_trg, 52) \
    X(wgp_wait, 53) \
    X(wgp_wrt, 54) \
    X(wgp_wtb, 55)

#endif /* GPCARD_EXPORT_TABLE_H */
