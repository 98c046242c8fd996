/*
 * Binds a set of instance parameters into a callable that creates one processing instance per
 * frames hint.
 */
#include "engine/InstanceFactory.h"

#include "engine/CreateProcessingInstance.h"

#include <utility>

namespace engine {

InstanceFactory MakeInstanceFactory(InstanceParams params) {
  return [params = std::move(params)](std::uint32_t framesHint) {
    return CreateProcessingInstance(params, framesHint);
  };
}

} // namespace engine
