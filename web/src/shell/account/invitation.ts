// The four lines an administrator sends a new team member. Each value found
// replaces its field; anything missing leaves the field as the user left it.
export interface Invitation {
  address?: string;
  port?: string;
  code?: string;
  fingerprint?: string;
}

const RULES: [keyof Invitation, RegExp][] = [
  ['address', /address:[ \t]*([^\r\n]*)/i],
  ['port', /port:[ \t]*(\d+)/i],
  ['code', /invite code:[ \t]*([^\r\n]*)/i],
  // written this way by the team host, so matched exactly so
  ['fingerprint', /Fingerprint:[ \t]*([0-9A-Fa-f]+)/],
];

export function parseInvitation(text: string): Invitation {
  const found: Invitation = {};
  for (const [field, rule] of RULES) {
    const value = rule.exec(text)?.[1]?.trim();
    if (value) found[field] = value;
  }
  return found;
}

export const DEFAULT_TEAM_PORT = 8443;

export function teamPort(field: string): number {
  const port = Number.parseInt(field, 10);
  return Number.isFinite(port) && port > 0 ? port : DEFAULT_TEAM_PORT;
}
