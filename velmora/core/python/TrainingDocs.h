#pragma once

// Help text shared by every call that takes a learning rate. Macros, so the
// text joins the raw-string help texts at compile time; the bound is the one
// a LearningRate refuses (checkLearningRate).

#define VELMORA_LEARNING_RATE_BOUND "a positive finite number"

#define VELMORA_LEARNING_RATE_PARAMETER \
  "    The optimizer's step size, " VELMORA_LEARNING_RATE_BOUND ".\n"
