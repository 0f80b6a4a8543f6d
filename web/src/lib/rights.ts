// What the core's permission check refuses the signed-in user whatever the
// arguments, known before asking: a control it would refuse is shown
// disabled with the reason instead of offered and then refused.
import { ADMIN_ONLY, type CommandName } from '../generated/commands';

export const ADMINS_ONLY = 'Administrators only';

/** Why `command` is refused to this user, or null when the rules may let it run. */
export function refusal(isAdmin: boolean, command: CommandName): string | null {
  return !isAdmin && ADMIN_ONLY.has(command) ? ADMINS_ONLY : null;
}
