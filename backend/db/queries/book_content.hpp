#pragma once
// The book-content statements take the book's id alone.

#include "db/models/models.hpp"
