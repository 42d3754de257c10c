/* An outside program, built against an installed gpcard: asks the default
 * bench's multimeter at 22 who it is.  Exit 0 when it answered as the
 * multimeter. */
#include <gpcard.h>
#include <stdio.h>
#include <string.h>

int main(void) {
    char answer[128] = {0};
    int status = gp_wrt("22", "*IDN?");
    if (status == 0) status = gp_red("22", answer, sizeof answer - 1);
    if (status != 0) {
        fprintf(stderr,
                "idn: status %d (with -9 the card was not found when the library was loaded:"
                " start gpcard-sim first, or restart the program)\n",
                status);
        return 1;
    }
    printf("%s", answer);
    return strncmp(answer, "GPCARD,DMM-1000,", 16) == 0 ? 0 : 1;
}
