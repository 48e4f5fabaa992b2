/* Runs the root's aarch64 python3.9 under qemu-user, as itself, so that the
   interpreter's children (sys.executable) run under qemu too on a machine
   that has no binfmt_misc entry for aarch64. */
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <unistd.h>

int main(int argc, char **argv)
{
    static const char emulator[] = "/usr/bin/qemu-aarch64-static";
    char **command = calloc((size_t)argc + 4, sizeof *command);
    if (command == NULL) {
        perror("qemu-python");
        return 127;
    }
    command[0] = (char *)emulator;
    command[1] = "-0";
    command[2] = argv[0];
    command[3] = "/usr/bin/python3.9";
    memcpy(command + 4, argv + 1, (size_t)argc * sizeof *command);
    execv(emulator, command);
    perror(emulator);
    return 127;
}
