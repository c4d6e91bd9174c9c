#include <velmora/automl/ovex/BackendNetworks.h>

#include <velmora/automl/ovex/ConfigFile.h>
#include <velmora/automl/ovex/ModelConfig.h>
#include <velmora/automl/ovex/OptionMap.h>

#include <nlohmann/json.hpp>

#include <stdexcept>

namespace velmora::automl::ovex {

tovel::ModelPtr modelFromConfigFile(const std::vector<uint32_t>& input_dims,
                                    uint32_t output_dim,
                                    const std::string& model_config,
                                    bool mach) {
  OptionMap params{{"output_dim", output_dim}};

  auto config = nlohmann::json::parse(loadJsonFile(model_config),
                                      /* cb= */ nullptr,
                                      /* allow_exceptions= */ true,
                                      /* ignore_comments= */ false);

  auto model = buildModelFromJson(config, params, input_dims, mach);

  if (model->outputs().empty()) {
    throw std::out_of_range("vector");
  }
  uint32_t built_dim = model->outputs().front()->dim();
  if (built_dim != output_dim) {
    throw std::invalid_argument(
        "Expected model with output dim " + std::to_string(output_dim) +
        ", but the model config yielded a model with output dim " +
        std::to_string(built_dim) + ".");
  }
  return model;
}

}  // namespace velmora::automl::ovex
