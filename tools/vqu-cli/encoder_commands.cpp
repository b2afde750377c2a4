#include "commands.hpp"

#include "vqu/support/error.hpp"

namespace vqu::cli {

void run_encoder_plan(EncoderPlan) { throw Error("the subcommand 'encoder-plan' is not available yet"); }

void run_encoder_reference(EncoderReference) { throw Error("the subcommand 'encoder-reference' is not available yet"); }

}  // namespace vqu::cli
