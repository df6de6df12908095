/*
 * Supplies one fixed list of well-known passwords as string views through a single accessor. It
 * only hands the list out: the comparing, and the lower-casing it relies on, are left to the
 * caller. Every entry is a whole password, so a variant counts as listed only when it is spelled
 * out here, as "password", "password1" and "password1!" each are. The list is grouped loosely by
 * theme and not sorted, so a lookup has to scan it or copy it into a set first; a binary search
 * would miss entries.
 */
#include "core/assets/health_scan.h"

namespace obx::core::assets {

// Our own pick of 305 of the most used passwords (4 to 13 characters, lower case), drawn from the
// published lists of leaked passwords; compared after lower-casing.
const std::vector<std::string_view>& commonPasswords() {
  // Being a function-local static, the vector is built on the first call, once even when threads
  // race, and shared by later calls. The views point at string literals, which live as long as the
  // program, so no text is copied. A new entry must also be a literal or equally long-lived text,
  // and in lower case: an entry such as "Hello9" could never equal a lower-cased input.
  static const std::vector<std::string_view> list = {
    "password", "password1", "password12", "password123", "passw0rd", "p@ssw0rd", "p@ssword", "pass1234", "passpass",
    "123456", "1234567", "12345678", "123456789", "1234567890", "12345", "1234", "111111", "000000", "123123",
    "654321", "666666", "121212", "112233", "123321", "7777777", "987654321", "11111111", "88888888", "55555555",
    "159753", "147258369", "1q2w3e4r", "1q2w3e4r5t", "1qaz2wsx", "qwerty", "qwerty1", "qwerty12", "qwerty123",
    "qwertyuiop", "qwert", "asdfgh", "asdfghjkl", "asdf1234", "zxcvbn", "zxcvbnm", "qazwsx", "qwer1234", "abc123",
    "abcd1234", "abcdef", "abcdefg", "a1b2c3", "a1b2c3d4", "aa123456", "iloveyou", "iloveyou1", "iloveyou2",
    "letmein", "letmein1", "welcome", "welcome1", "welcome123", "admin", "admin123", "administrator", "root", "toor",
    "guest", "login", "master", "master123", "hello", "hello123", "helloworld", "monkey", "monkey1", "dragon",
    "dragon1", "football", "baseball", "basketball", "soccer", "hockey", "golfer", "tennis", "sunshine", "shadow",
    "superman", "batman", "spiderman", "starwars", "pokemon", "naruto", "princess", "princess1", "charlie",
    "michael", "jessica", "ashley", "daniel", "jordan", "jennifer", "thomas", "hunter", "robert", "andrew", "joshua",
    "matthew", "anthony", "nicole", "michelle", "amanda", "justin", "tigger", "buster", "ginger", "maggie", "pepper",
    "cookie", "chocolate", "cheese", "banana", "orange", "apple", "summer", "winter", "autumn", "spring", "freedom",
    "whatever", "trustno1", "secret", "secret123", "changeme", "changeme1", "default", "computer", "internet",
    "google", "samsung", "nothing", "loveme", "lovely", "loveyou", "lover", "flower", "flowers", "friends", "family",
    "forever", "killer", "killer1", "mustang", "ferrari", "corvette", "porsche", "harley", "yamaha", "jaguar",
    "chelsea", "liverpool", "arsenal", "barcelona", "madrid", "juventus", "1qazxsw2", "zaq12wsx", "zaq1zaq1",
    "q1w2e3r4", "q1w2e3r4t5", "1a2b3c4d", "asdasd", "qweqwe", "zxczxc", "asdqwe", "qweasd", "qweasdzxc", "aaaaaa",
    "abc12345", "pass", "password!", "test", "test123", "testing", "tester", "demo", "sample", "user", "user123",
    "access", "access14", "blink182", "matrix", "jordan23", "michael1", "mercedes", "silver", "golden", "diamond",
    "purple", "yellow", "orange1", "blue123", "red123", "green123", "black", "white", "snoopy", "scooter", "jasmine",
    "hannah", "sophie", "oliver", "lucky", "lucky7", "money", "money1", "rainbow", "butterfly", "angel", "angel1",
    "babygirl", "baby123", "sweety", "sweetheart", "darling", "honey", "cupcake", "bubbles", "qwerty7", "azerty",
    "azertyuiop", "123abc", "abc321", "hottie", "sexy", "heaven", "hello1", "welcome2", "letmein2", "trustme",
    "pussycat", "kitten", "kitty", "puppy", "doggie", "tigger1", "nirvana", "metallica", "slipknot", "eminem",
    "rockstar", "superstar", "gamer", "gaming", "minecraft", "fortnite", "roblox", "zelda", "mario", "pikachu",
    "charizard", "digimon", "yugioh", "gundam", "ninja", "samurai", "warrior", "viking", "pirate", "wizard",
    "merlin", "gandalf", "frodo", "hobbit", "matrix1", "neo123", "morpheus", "1password", "passwort", "motdepasse",
    "salasana", "wachtwoord", "12qwaszx", "1234qwer", "qwerty1234", "111222", "abc123456", "password1!", "iloveu",
    "iloveme", "myspace", "facebook", "twitter", "linkedin", "yahoo", "hotmail", "outlook", "gmail", "apple123",
    "iphone", "android", "windows", "linux", "ubuntu",
  };
  // The reference stays valid until static objects are destroyed at exit, so callers may keep it
  // or views taken from it. It is const because all callers share this one vector.
  return list;
}

}  // namespace obx::core::assets
