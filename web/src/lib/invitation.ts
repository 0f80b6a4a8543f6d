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

/** What a join form holds; the paste box fills the four invitation fields. */
export interface JoinValues {
  pasted: string;
  address: string;
  port: string;
  code: string;
  fingerprint: string;
  username: string;
  password: string;
}

export const EMPTY_JOIN: JoinValues = { pasted: '', address: '', port: String(DEFAULT_TEAM_PORT), code: '', fingerprint: '', username: '', password: '' };

/** A change of the paste box, with whatever it names put into the fields. */
export function pasteInto(values: JoinValues, text: string): JoinValues {
  return { ...values, ...parseInvitation(text), pasted: text };
}

/** The password is taken as typed, so only it is not trimmed. */
export function joinReady(v: JoinValues): boolean {
  return v.address.trim() !== '' && v.fingerprint.trim() !== '' && v.code.trim() !== '' && v.username.trim() !== '' && v.password !== '';
}

/** The arguments of `join_team` and `enroll_member`. */
export function joinArgs(v: JoinValues) {
  return { host: v.address.trim(), port: teamPort(v.port), fingerprint: v.fingerprint.trim(), code: v.code.trim(), username: v.username.trim(), password: v.password };
}

/** The four lines of an invitation, labels padded to one width so the values line up. */
export function inviteLines(invite: { host: string; port: number; code: string; fingerprint: string }): string {
  return [`Address:     ${invite.host}`, `Port:        ${invite.port}`, `Invite code: ${invite.code}`, `Fingerprint: ${invite.fingerprint}`].join('\n');
}
