/* Sleeps until killed; statically linked so it needs nothing inside its root. */
#include <unistd.h>

int main(void) {
    for (;;) pause();
}
