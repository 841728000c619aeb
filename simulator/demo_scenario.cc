/*
 * Fills in a scenario by hand; with no presence steps, both devices are listed with status 1 from
 * init on.
 */
#include "driver/events.h"
#include "simulator/scenario.h"

namespace tolvo::sim {

Scenario demo_scenario() {
  Scenario scenario;
  Device vekta;
  vekta.id = VEKTA_DEVICE_ID;
  vekta.address = 0x1A;
  vekta.name = "Vekta board (simulated)";
  vekta.params = {{"vekta.method", 2}};
  // Events 10000 us apart make 100 a second, one full circle.
  vekta.motion = Motion{0, 10000};
  Device panel;
  panel.id = 0x0B8C0001;
  panel.address = 0x2B;
  panel.name = "Touch panel (simulated)";
  panel.motion = Motion{0, 10000};
  scenario.devices = {vekta, panel};
  return scenario;
}

}  // namespace tolvo::sim
