// Everything a module needs from the helper library.
#pragma once

#include "core.h"
#include "signature.h"
#include "callables.h"
#include "property.h"
#include "builder.h"
#include "pysem.h"
#include "files.h"
#include "engine.h"
#include "fills.h"
#include "threads.h"
