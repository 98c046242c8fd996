#pragma once

#include "engine/InstanceParams.h"
#include "engine/ProcessingInstance.h"

#include <cstdint>
#include <functional>
#include <memory>

namespace engine {

// Makes a ProcessingInstance from its captured InstanceParams and a frames-per-chunk hint;
// empty on failure. Copying a factory copies the record. Calling an empty one throws
// std::bad_function_call.
using InstanceFactory = std::function<std::shared_ptr<ProcessingInstance>(std::uint32_t)>;

// The factory every program uses: CreateProcessingInstance over its own copy of params.
InstanceFactory MakeInstanceFactory(InstanceParams params);

} // namespace engine
