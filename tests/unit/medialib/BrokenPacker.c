#include <stdint.h>

__attribute__((visibility("default"))) uint32_t VDTSENPackInit(void) {
  return 1;
}
