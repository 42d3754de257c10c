// An application that forks with the library loaded (linked, as programs
// link it): gpcard_fork_probe MODE, with the card found at load.  The child
// must find no card (-9 at once, nothing said to the parent's driver) and
// end as MODE says without hanging; the parent's card must still answer.
//   exit, _exit      the child calls, then exit() (the library's unload runs) or _exit()
//   exec             the child execs this program as "fresh": a new image finds the card itself
//   exec-failure     the child's exec fails, then it calls exit()
//   parent-exits     the parent exits at once (its connection closes); the child goes on
// Each process says "<who> ok" on standard output when all held; SIGALRM
// ends whoever hangs.
#include <sys/wait.h>
#include <unistd.h>

#include <cstdlib>
#include <cstring>
#include <string>

#include "gpcard.h"

namespace {

void Say(const std::string& line) {
    const std::string text = line + "\n";
    [[maybe_unused]] const ssize_t n = write(STDOUT_FILENO, text.data(), text.size());
}

bool Identifies() {
    if (gp_wrt("22", "*IDN?") != 0) return false;
    char buffer[64] = {};
    return gp_red("22", buffer, sizeof buffer - 1) == 0 && std::strcmp(buffer, "GPCARD,DMM-1000,SIM00022,1.0\n") == 0;
}

bool HasNoCard() {
    char buffer[8];
    return gp_wrt("22", "*IDN?") == GPCARD_SYSTEM_ERROR && gp_red("22", buffer, sizeof buffer) == GPCARD_SYSTEM_ERROR &&
           gp_cli() == GPCARD_SYSTEM_ERROR;
}

int Child(const std::string& mode, const char* self, pid_t parent) {
    alarm(10);
    const bool no_card = HasNoCard();
    if (no_card) Say("child ok");
    const int status = no_card ? 0 : 4;
    if (mode == "exit") std::exit(status);
    if (mode == "_exit") _exit(status);
    if (mode == "exec") {
        execl(self, self, "fresh", static_cast<char*>(nullptr));
        _exit(5);
    }
    if (mode == "exec-failure") {
        execl("/nonexistent/gpcard-fork-probe", "gpcard-fork-probe", static_cast<char*>(nullptr));
        std::exit(status);
    }
    // parent-exits: the parent's library has closed its connection meanwhile.
    while (getppid() == parent) usleep(10000);
    if (no_card && HasNoCard()) Say("orphan ok");
    std::exit(status);
}

}  // namespace

int main(int argc, char** argv) {
    alarm(20);
    const std::string mode = argc > 1 ? argv[1] : "";
    if (mode == "fresh") {
        if (!Identifies()) return 3;
        Say("fresh ok");
        return 0;
    }
    if (!Identifies()) {
        Say("no card before the fork");
        return 1;
    }
    const pid_t parent = getpid();
    const pid_t child = fork();
    if (child < 0) return 1;
    if (child == 0) return Child(mode, argv[0], parent);
    if (mode == "parent-exits") std::exit(0);
    int status = 0;
    if (waitpid(child, &status, 0) != child || !WIFEXITED(status) || WEXITSTATUS(status) != 0) {
        Say("the child ended with status " + std::to_string(status));
        return 1;
    }
    if (!Identifies()) {
        Say("the parent's card is gone after the child");
        return 1;
    }
    Say("parent ok");
    return 0;
}
