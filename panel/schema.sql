-- A sample of the Harborline panel's database: the tables and columns that
-- hrb-agent reads and writes, with types as a panel declares them. The panel
-- owns the real schema; this file stands in for it in tests and the demo.

CREATE TABLE site (
  id INTEGER PRIMARY KEY AUTOINCREMENT,
  created_at DATETIME NOT NULL,
  domain_name VARCHAR(255) NOT NULL,
  application VARCHAR(255) NOT NULL
);

CREATE TABLE user (
  id INTEGER PRIMARY KEY AUTOINCREMENT,
  created_at DATETIME NOT NULL,
  user_name VARCHAR(255) NOT NULL,
  first_name VARCHAR(255),
  last_name VARCHAR(255),
  email VARCHAR(255)
);

CREATE TABLE config (
  id INTEGER PRIMARY KEY AUTOINCREMENT,
  key VARCHAR(255) NOT NULL,
  value TEXT
);

CREATE TABLE instance_cpu (
  id INTEGER PRIMARY KEY AUTOINCREMENT,
  created_at DATETIME NOT NULL,
  value DOUBLE PRECISION
);

CREATE TABLE instance_memory (
  id INTEGER PRIMARY KEY AUTOINCREMENT,
  created_at DATETIME NOT NULL,
  value DOUBLE PRECISION
);

CREATE TABLE instance_load_average (
  id INTEGER PRIMARY KEY AUTOINCREMENT,
  created_at DATETIME NOT NULL,
  period INTEGER NOT NULL,
  value VARCHAR(255) NOT NULL
);

CREATE TABLE instance_disk_usage (
  id INTEGER PRIMARY KEY AUTOINCREMENT,
  created_at DATETIME NOT NULL,
  disk VARCHAR(255) NOT NULL,
  value DOUBLE PRECISION
);
