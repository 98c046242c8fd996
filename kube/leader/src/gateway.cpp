/*
 * Gives out the process-wide handle tables for configurations and redirect sets, each built on
 * first use and never destroyed.
 */
#include "gateway.h"

#include "config.h"
#include "redirect.h"

namespace kubeleader {

CGatewayMap &Configurations() {
  static Immortal<CGatewayMap> table;
  return table.get();
}

CGatewayProxy &RedirectSets() {
  static Immortal<CGatewayProxy> table;
  return table.get();
}

} // namespace kubeleader
