// The in-house AMQP client library: pooled connections per virtual host, channels, consumer streams.
#pragma once

#include "nivaro_rabbitmq/channel.hpp"
#include "nivaro_rabbitmq/consume.hpp"
#include "nivaro_rabbitmq/error.hpp"
#include "nivaro_rabbitmq/field_table.hpp"
#include "nivaro_rabbitmq/pools.hpp"
#include "nivaro_rabbitmq/types.hpp"
