#pragma once

// Writers of the inner Operation's tables, for the operation builder. Include only where a
// FlatBuffers builder is at hand; the generated schema header comes with it.

#include <flatbuffers/flatbuffers.h>

#include <cstdint>
#include <optional>

#include "hashgraph/operation_generated.h"

namespace vumo::core::hashgraph::operation {

// Scalars equal to zero are left out unless the builder forces defaults; absent offsets are
// not written.
flatbuffers::Offset<wire::Action> create_action(flatbuffers::FlatBufferBuilder& builder, std::uint8_t actionable,
                                                std::uint8_t description_type,
                                                std::optional<flatbuffers::Offset<void>> description,
                                                std::uint64_t roles, std::int64_t from);
flatbuffers::Offset<wire::Reference> create_reference(
    flatbuffers::FlatBufferBuilder& builder, std::uint16_t method,
    std::optional<flatbuffers::Offset<flatbuffers::Vector<std::uint8_t>>> id,
    std::optional<flatbuffers::Offset<flatbuffers::Vector<std::uint8_t>>> controller);
flatbuffers::Offset<wire::Embedded> create_embedded(
    flatbuffers::FlatBufferBuilder& builder, std::optional<flatbuffers::Offset<flatbuffers::Vector<std::uint8_t>>> id,
    std::optional<flatbuffers::Offset<flatbuffers::Vector<std::uint8_t>>> controller);

}  // namespace vumo::core::hashgraph::operation
