// The PostgreSQL layer: include this for Pool, Conn, Tx, Param, Row and the error helpers.
#pragma once

#include "base/pg/copy_text.h"
#include "base/pg/error.h"
#include "base/pg/identifier.h"
#include "base/pg/param.h"
#include "base/pg/pool.h"
#include "base/pg/row.h"
#include "base/pg/tx.h"
