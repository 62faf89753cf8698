#include "model_fixture.h"
