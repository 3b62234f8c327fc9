-- Scopes: a privilege may be limited to objects whose attribute (a vDC, the caller's own user)
-- matches the value the role assignment carries.
CREATE TABLE management.scope_attribute (
    id               integer PRIMARY KEY,
    name             varchar NOT NULL,
    self_referencing boolean NOT NULL
);

CREATE TABLE management.privilege_scope (
    privilege_id integer NOT NULL REFERENCES management.privilege (id),
    attr_id      integer NOT NULL REFERENCES management.scope_attribute (id),
    PRIMARY KEY (privilege_id, attr_id)
);

CREATE TABLE management.role_scopes (
    role_id integer NOT NULL REFERENCES management.a_role (id),
    attr_id integer NOT NULL REFERENCES management.scope_attribute (id),
    PRIMARY KEY (role_id, attr_id)
);

CREATE TABLE management.user_role_scope (
    user_id integer NOT NULL,
    role_id integer NOT NULL,
    attr_id integer NOT NULL REFERENCES management.scope_attribute (id),
    value   integer NOT NULL,
    CONSTRAINT user_role_scope_pkey PRIMARY KEY (user_id, role_id, attr_id, value),
    FOREIGN KEY (user_id, role_id) REFERENCES management.user_role (user_id, role_id)
);
CREATE INDEX user_role_scope_attr_value_idx ON management.user_role_scope (attr_id, value);
