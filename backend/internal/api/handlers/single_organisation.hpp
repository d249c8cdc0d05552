/*
 * Fetches the one organisation through the service and maps a failure to an HTTP error, so that a
 * handler can return that error as its own result.
 */
#pragma once

#include <expected>

#include "internal/server/http.hpp"
#include "internal/services/organisation_service.hpp"

namespace zub::handlers {

// The single organisation, or the answer that ends the request.
inline std::expected<models::Organisation, server::HTTPError> single_organisation(services::OrganisationService& orgService,
                                                                           const server::Request& request) {
  auto organisation = orgService.GetSingleOrganisation(request.context);
  if (organisation) return std::move(*organisation);
  // Only a missing organisation is 404; other failures are 500 and carry the service's text.
  if (organisation.error().Is(services::ErrNotFound())) {
    return std::unexpected(server::HTTPError{404, "organisation not found"});
  }
  return std::unexpected(server::HTTPError{500, organisation.error().text()});
}

}  // namespace zub::handlers
