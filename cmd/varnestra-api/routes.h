// The loopback route table: one record of every business handler, filled once by the start-up,
// and the one registration that mounts each field on the patterns its family declares in its
// own header. Every handler the start-up builds has its field here; a family that is not built
// yet fills its field with its stand-in.
// The record is filled and registered once, before the listener opens; the mux is then only
// read, by many requests at once.
#pragma once

#include <span>
#include <string_view>
#include <vector>

#include "base/errors/errors.h"
#include "base/http/mux.h"
#include "base/http/response.h"

// The record of both sides (the public origin fills a second one from the same handler
// instances). Fields are in the order of the product's route table.
struct routeHandlers {
  base::http::Handler rfqExchange;
  base::http::Handler rfqGateway;  // public side only; never registered on the loopback side
  base::http::Handler itemList;
  base::http::Handler itemManagement;
  base::http::Handler classification;
  base::http::Handler customer;
  base::http::Handler inquiry;
  base::http::Handler aiInquiry;
  base::http::Handler aiMaterial;
  base::http::Handler aiDiscount;
  base::http::Handler aiItemNumbering;
  base::http::Handler aiProviderConfiguration;
  base::http::Handler aiProviderSchemas;
  base::http::Handler aiProviderTests;
  base::http::Handler aiProviderModels;
  base::http::Handler aiAvailability;
  base::http::Handler smartVarnestra;
  base::http::Handler cost;
  base::http::Handler costAnalysis;
  base::http::Handler caseFlow;
  base::http::Handler executionBilling;
  base::http::Handler attachment;
  base::http::Handler printLayout;
  base::http::Handler quoteAccess;
  base::http::Handler workbookExport;
  base::http::Handler workbookReadiness;
  base::http::Handler companyConnection;
  base::http::Handler lineSyncCredential;
  base::http::Handler lineSyncSettings;
  base::http::Handler lineSyncRun;
  base::http::Handler lineAnswerCandidate;
  base::http::Handler softwareUpdate;
  base::http::Handler publicWorksSettings;
  base::http::Handler publicWorksProjectExtension;
  base::http::Handler workbookImport;
  base::http::Handler pccesDiagnostics;
  base::http::Handler workbookPreview;
  base::http::Handler workbookIssues;
  base::http::Handler workbookConfirm;
  base::http::Handler draftCreate;
  base::http::Handler draftDetail;
  base::http::Handler draftList;
  base::http::Handler draftUpdate;
  base::http::Handler saveVersion;
  base::http::Handler quoteList;
  base::http::Handler quoteDetail;
  base::http::Handler quoteDraft;
  base::http::Handler agentPairing;
  base::http::Handler health;
  base::http::Handler healthLive;
  base::http::Handler healthReady;
  base::http::Handler webApp;  // absent when no web directory is configured
};

// One field of the record and where its family mounts it.
struct RouteFamily {
  std::string_view name;  // the field's name
  base::http::Handler routeHandlers::*field;
  std::vector<std::span<const std::string_view>> patterns;  // from the family's header
  bool optional = false;  // registered only when the field is present
  // The caps of the family's routes whose bodies have their own, from the family's header.
  std::span<const base::http::RouteBodyLimit> body_limits = {};
  // Its handler never waits, and nor does the pipeline in front of its paths (outside /api/, no
  // gate there reads a file or the database): the listener runs it on the network thread, so
  // that it answers at once however busy the database keeps the workers. Each of its patterns
  // must be a GET of one literal path, so that the listener knows it by its path.
  bool never_blocks = false;
};

// The families of the loopback side, in the order of the record (rfqGateway is not one).
const std::vector<RouteFamily>& LoopbackRouteFamilies();

// Registers each family's handler from handlers on every one of its patterns, with the body caps
// the family declares. A required field that is absent, a pattern that conflicts, or a cap for a
// pattern the family did not register, fails naming the family.
base::Error RegisterFamilies(base::http::ServeMux& mux, const std::vector<RouteFamily>& families,
                             const routeHandlers& handlers);

// Whether a request with this method and path (as sent) reaches the route of a loopback family
// whose handler never blocks; what the listener's ServerOptions::never_blocks asks. A path that
// only reaches such a route once cleaned or unescaped counts as not, and goes to a worker.
bool NeverBlocks(std::string_view method, std::string_view path);

// RegisterFamilies with LoopbackRouteFamilies.
base::Error registerRoutes(base::http::ServeMux& mux, const routeHandlers& handlers);
