// The Golden strategy views, as the view builder itself defines them.
#include "BackendExec/reversal_views/views.h"
#include "docstore/tests/views/fixture_runner.h"

namespace docstore_fixtures {

void register_views(Registry& registry) {
  namespace rv = reversal_views;
  registry.add_pipeline("reversal_views.Today_AllGoldenTrades", [] { return rv::trade_pipeline(); });
  // The day view as it would be with a second trade-report collection covered.
  registry.add_pipeline("reversal_views.Today_AllGoldenTrades+Other_TradeReport", [] {
    return rv::trade_pipeline({rv::trade_collections().front(), "Other_TradeReport"});
  });
  registry.add_pipeline("reversal_views.GoldenTradeView", [] { return rv::golden_trade_pipeline(); });
  registry.add_pipeline("reversal_views.TGSL_ExitViewGolden", [] { return rv::tgsl_pipeline(); });
  registry.add_pipeline("reversal_views.Exit_DSCont_Sq_Off", [] { return rv::exit_pipeline(); });
  // "reversal_views.GoldenTradeView[:n]": the view's first n stages, to read the fields that
  // later stages remove.
  const size_t stages = rv::golden_trade_pipeline().size();
  for (size_t n = 1; n <= stages; ++n)
    registry.add_pipeline("reversal_views.GoldenTradeView[:" + std::to_string(n) + "]", [n] {
      core::Array p = rv::golden_trade_pipeline();
      p.resize(n);
      return p;
    });
  // The two contract lookup expressions over a document's own fields: strike S, expiry E, rows
  // Rows, option type "CE".
  registry.add_pipeline("reversal_views.contract_lookup", [] {
    core::Document fields{{"Token", rv::gettoken("$S", "CE", "$E", "$Rows")},
                          {"Info", rv::get_token_and_symbol("$S", "CE", "$E", "$Rows")}};
    return core::Array{core::Value(core::Document{{"$addFields", std::move(fields)}})};
  });
  // The four views as the program creates them (no args).
  registry.add_builder("reversal_views.views", [](const core::mongo::Database& db, const core::Document&) {
    for (const auto& v : rv::view_definitions()) db.create_view(v.name, v.view_on, v.pipeline);
  });
}

}  // namespace docstore_fixtures
