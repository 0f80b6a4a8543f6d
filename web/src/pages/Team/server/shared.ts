// What the Server tab's cards share.
export const TEAM_FILTER = [{ name: 'Morvane team', extensions: ['mvteam'] }];
export const ADDRESS_EXAMPLE = 'team.example.lan';
