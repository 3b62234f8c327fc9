CREATE TABLE management.placement_settings (
    id                    integer PRIMARY KEY DEFAULT 1 CHECK (id = 1),
    cpu_weight            double precision NOT NULL DEFAULT 0.3,
    ram_weight            double precision NOT NULL DEFAULT 0.7,
    tie_breaker_threshold double precision NOT NULL DEFAULT 0.02,
    pool_affinity_bonus   double precision NOT NULL DEFAULT 0.05,
    CONSTRAINT placement_settings_range_check CHECK (
        cpu_weight BETWEEN 0 AND 1 AND ram_weight BETWEEN 0 AND 1
        AND tie_breaker_threshold BETWEEN 0 AND 1 AND pool_affinity_bonus BETWEEN 0 AND 1)
);
INSERT INTO management.placement_settings (id) VALUES (1);
