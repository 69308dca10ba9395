/* Stands in for CoreGraphics in tests: answers with the idle seconds set by
 * the test, and only for the event-source state and type the detector must
 * pass (anything else gives -1). */
#include <stdint.h>

static double idle_seconds = 0;

void fake_cg_set_idle(double seconds) { idle_seconds = seconds; }

#ifndef FAKE_CG_NO_SYMBOL
double CGEventSourceSecondsSinceLastEventType(int32_t state, uint32_t event_type) {
  if (state != 1 || event_type != 4294967295u) return -1;
  return idle_seconds;
}
#endif
